#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "desktop/CommandRunner.hpp"
#include "desktop/f_DataModule.hpp"
#include "desktop/f_MainForm.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk::test {

// Keeps the commands the window would run instead of running them.
class TRecordingRunner : public TCommandRunner {
  public:
    void Run(const QString& program, const QStringList& arguments) override {
        Calls.push_back(QStringList(program) + arguments);
    }
    std::vector<QStringList> Calls;
};

// Calls act with the next modal dialog once it is shown (a dialog's exec() blocks the test).
inline void OnNextModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        }
    });
    timer->start(10);
}

// Closes the next message box and keeps its text in shown.
inline void CloseNextMessageBox(QString& shown) {
    OnNextModal([&shown](QWidget* box) {
        shown = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->accept();
    });
}

// A temporary home with the process-wide instances, the editors' data module and a status block
// of the test's own.
class TDesktopTest : public ::testing::Test {
  protected:
    // A database URL makes it a home on that database instead of its SQLite file.
    explicit TDesktopTest(const std::string& databaseUrl = {}) {
        if (!databaseUrl.empty())
            std::ofstream(Home.Path + "vesk.conf", std::ios::app)
                << "\n[Database]\nUrl = " << databaseUrl << "\n";
        SetProgramDir(Home.Path);
        Instances = std::make_unique<TProcessInstances>();
        Dm = std::make_unique<TDM>(QString::fromStdString(Home.Path));
    }
    ~TDesktopTest() override {
        Form.reset();
        Dm.reset();
        Instances.reset();
        TSharedMemory::Unlink(BlockName);
    }

    TMainForm& MakeForm(std::function<void(TRobotsConfig&)> robots = {}) {
        auto runner = std::make_unique<TRecordingRunner>();
        Runner = runner.get();
        TMainFormOptions options;
        options.StatusBlockName = BlockName;
        options.Robots = std::move(robots);
        options.Runner = std::move(runner);
        Form = std::make_unique<TMainForm>(*Dm, std::move(options));
        return *Form;
    }

    void Sql(const std::string& sql, TSQLParams params = {}) {
        IMDatabase->ExecSQL(sql, std::move(params));
    }
    // A password as the home stores it, and back.
    static std::string Encrypt(const std::string& clear) {
        return TCryptoGraphy(IMGeneralInfo->PassPhrases()).Encrypt(clear);
    }
    static std::string Decrypt(const std::string& stored) {
        return TCryptoGraphy(IMGeneralInfo->PassPhrases()).Decrypt(stored);
    }
    // The provider "lab" on the lab server's port and its active robot robot1 (password
    // robotpass1, owner boss).
    void AddLabRobot(std::uint16_t port) {
        Sql("insert into Providers (Name, ProviderType, Host, Port, SocksProxyVer) values "
            "('lab', 1, '127.0.0.1', :port, 1)",
            {{"port", std::to_string(port)}});
        Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, Invisiable, "
            "ProviderID) values ('True', 'robot1', :p, 'boss', 'hi', 'False', 1)",
            {{"p", Encrypt("robotpass1")}});
    }
    // The login component of the build, which a test's home does not hold.
    static std::string LoginComponent() {
        return std::string(VESK_BINARY_DIR) + "/lib/YMSG12ENCRYPT.so";
    }
    std::string Text(const std::string& sql) {
        auto q = IMDatabase->NewQuery();
        IMDatabase->PrepareSQL(*q, sql);
        q->Open();
        return q->Eof() ? "<none>" : q->FieldAsString("v");
    }

    TTempHome Home;
    std::string BlockName = "vesk-desktop-test-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::unique_ptr<TProcessInstances> Instances;
    std::unique_ptr<TDM> Dm;
    std::unique_ptr<TMainForm> Form;
    TRecordingRunner* Runner = nullptr;
};

}  // namespace vesk::test
