#include "desktop/f_DataModule.hpp"

#include <cstdio>
#include <stdexcept>

#include <QMessageBox>
#include <QSqlError>

namespace vesk {
namespace {

std::unique_ptr<QSqlTableModel> Table(const QSqlDatabase& db, const char* name) {
    auto model = std::make_unique<QSqlTableModel>(nullptr, db);
    model->setTable(name);
    // Post, Cancel and Delete decide when a change is written.
    model->setEditStrategy(QSqlTableModel::OnManualSubmit);
    return model;
}

}  // namespace

TDM::TDM(const QString& home)
    : ConnectionName(QString("vesk-editors-%1").arg(reinterpret_cast<quintptr>(this))) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", ConnectionName);
    db.setDatabaseName(home + "data/VeskDB.db");
    if (!db.open()) {
        const QString why = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(ConnectionName);
        throw std::runtime_error("Cannot open the database: " + why.toStdString());
    }
    Accounts = Table(db, "Accounts");
    Providers = Table(db, "Providers");
}

TDM::~TDM() {
    Accounts.reset();
    Providers.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(ConnectionName);
}

QSqlDatabase TDM::DBConnection() const {
    return QSqlDatabase::database(ConnectionName, false);
}

int ReportStartFailure(const QString& why) {
    std::fprintf(stderr, "vesk: %s\n", why.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, "Vesk", "Vesk cannot start: " + why);
    return 1;
}

}  // namespace vesk
