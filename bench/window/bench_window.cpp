// The window under a large download: presses Get in the offscreen window (its protocol log on,
// as always) while a 50 ms Qt timer notes when it ticks. Prints the longest gap between ticks
// while the download ran (from the request's "Login" line of the log to its last "RequestDone"
// line: the runner's close request and its pause of 100 ms come before), the ticks and the
// press's time. LP_BENCH_VERBOSE=1 lists every gap. bench/window_bench.sh starts the server; by hand:
//
//   SSL_CERT_FILE=ca.pem bench_window https://127.0.0.1:PORT/big.bin
//
// Runs in the current folder, where the window writes IcsLog.log (removed before the press).
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppStartup.h"
#include "app/QtApplication.h"
#include "app/Unit2.h"

namespace {

using Clock = std::chrono::system_clock;

// Milliseconds of the local day of a time point, as the log's stamps count them.
long long MsOfDay(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t sec = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&sec, &local);
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ms % 1000;
}

// The stamp of the first (or last) line holding text, in milliseconds of the day; -1 without.
long long StampOf(const char* logFile, const char* text, bool last) {
    std::ifstream in(logFile, std::ios::binary);
    std::string line;
    long long at = -1;
    int h, n, s, z;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos || std::sscanf(line.c_str(), "%d:%d:%d:%d", &h, &n, &s, &z) != 4)
            continue;
        at = ((h * 60LL + n) * 60 + s) * 1000 + z;
        if (!last) break;
    }
    return at;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_window URL   (an https:// URL; SSL_CERT_FILE names its CA)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const char* logFile = "IcsLog.log";
    std::remove(logFile);
    lp::StartNetworkUnits();
    int rc = 0;
    {
        QApplication app(argc, argv);
        lp::TQtApplication application;
        lp::SetApplication(&application);
        {
            lp::TForm2 form{"bench_window-none.ini"};
            std::string error;
            form.ShowError = [&](const std::string& e) { error = e; };
            form.EditGetUrl->setText(QString::fromUtf8(argv[1]));
            form.show();

            std::vector<Clock::time_point> ticks;
            QTimer timer;
            timer.setInterval(50);
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, [&] { ticks.push_back(Clock::now()); });
            Clock::time_point pressed, returned;
            QTimer::singleShot(100, [&] {
                pressed = Clock::now();
                ticks.push_back(pressed);
                form.ButtonGetClick();
                returned = Clock::now();
                QTimer::singleShot(0, [] { QApplication::quit(); });
            });
            timer.start();
            QApplication::exec();
            timer.stop();

            const long long startAt = StampOf(logFile, " Login ", false);
            const long long doneAt = StampOf(logFile, " RequestDone", true);
            const bool verbose = qgetenv("LP_BENCH_VERBOSE") == "1";
            if (!error.empty() || startAt < 0 || doneAt < 0) {
                std::fprintf(stderr, "bench_window: the Get failed: %s\n",
                             error.empty() ? "no RequestDone in the log" : error.c_str());
                rc = 1;
            } else {
                // The gaps that overlap the download, each cut at its start and its end.
                long long longest = 0;
                int counted = 0, over100 = 0;
                for (std::size_t i = 0; i + 1 < ticks.size(); ++i) {
                    const long long a = std::max(MsOfDay(ticks[i]), startAt);
                    const long long b = std::min(MsOfDay(ticks[i + 1]), doneAt);
                    if (b <= a) continue;
                    if (verbose) std::printf("gap %lld ms from %lld ms into the download\n", b - a, a - startAt);
                    longest = std::max(longest, b - a);
                    ++counted;
                    if (b - a > 100) ++over100;
                }
                const auto ms = [](auto d) {
                    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                };
                std::printf("download %lld ms (Login to RequestDone), press %lld ms in all\n", doneAt - startAt,
                            ms(returned - pressed));
                std::printf("ticks during the download %d, longest gap %lld ms, gaps over 100 ms %d\n", counted,
                            longest, over100);
            }
        }
        lp::SetApplication(nullptr);
    }
    lp::StopNetworkUnits();
    return rc;
}
