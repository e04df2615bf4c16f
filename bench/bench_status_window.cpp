// The status window while nothing changes: 1,000 robots in the status block (as many lines as
// the block holds), the window shown and reading the block every 200 ms. BM_StatusWindowIdle
// measures the whole process's CPU time per second of wall time: 10 ms would be 1 % of a core.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "../tests/storage/TempHome.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_DataModule.hpp"
#include "desktop/f_MainForm.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"

namespace {

using namespace vesk;

// Building one yields a shown window whose grid has already been filled from a private status
// block; both benchmarks start from that state.
struct TWindow {
    TWindow() {
        SetProgramDir(Home.Path);
        Instances = std::make_unique<TProcessInstances>();
        Dm = std::make_unique<TDM>(QString::fromStdString(Home.Path));
        TMainFormOptions options;
        options.StatusBlockName = Block;
        Form = std::make_unique<TMainForm>(*Dm, std::move(options));
        Form->show();
        TSharedMemStringList writer(Block, kStatusBlockSize);
        // Row 7, for example, becomes "robot7,owner7,1,5,49,2,90007".
        for (int i = 0; i < 1000; ++i)
            writer.Lines.push_back("robot" + std::to_string(i) + ",owner" + std::to_string(i) +
                                   ",1,5," + std::to_string(i * 7) + "," + std::to_string(i % 5) +
                                   "," + std::to_string(90000 + i));
        writer.WriteLines(kStatusBlockOffset);
        // Loads the rows before timing starts, so the measured refreshes find the same lines
        // again.
        Form->RefreshGrid();
    }
    // The form holds a reference to the data module, so it goes first; the block's name is removed
    // only once the form is gone.
    ~TWindow() {
        Form.reset();
        Dm.reset();
        Instances.reset();
        TSharedMemory::Unlink(Block);
    }
    test::TTempHome Home;
    // The process id keeps benchmark runs going on at the same time from sharing a block.
    std::string Block = "vesk-bench-window-" + std::to_string(::getpid());
    std::unique_ptr<TProcessInstances> Instances;
    std::unique_ptr<TDM> Dm;
    std::unique_ptr<TMainForm> Form;
};

void BM_StatusWindowIdle(benchmark::State& state) {
    TWindow window;
    for (auto _ : state) {
        // Runs the window's timers and events for one second of wall time; the thread sleeps in
        // between, so the CPU time is what the idle window costs.
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Shows in the results whether the grid was really filled.
    state.counters["rows"] = window.Form->GridModel->rowCount();
}
// Process CPU time also counts threads other than the one running the loop. The fixed count makes
// a run last about ten seconds.
BENCHMARK(BM_StatusWindowIdle)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RefreshGridUnchanged(benchmark::State& state) {
    TWindow window;
    for (auto _ : state) window.Form->RefreshGrid();
}
BENCHMARK(BM_RefreshGridUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Must exist before a TWindow creates widgets, and picks its platform when constructed, so the
    // variable is set above; the 0 there keeps a value the user has already set.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
