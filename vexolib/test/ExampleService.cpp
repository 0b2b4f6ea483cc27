// A small service built on VService, started by the service tests.
//
//   vexolib_example_service [-e] [ARG...]       run (as an application with -e)
//   vexolib_example_service install DIR [ARG...] write DIR/vexo-example.service
//   vexolib_example_service uninstall DIR        remove it
//
// It reports each step on standard output ("init ARGS", "main", "pause",
// "resume", "shutdown", "main returns"). Arguments: --fail-init makes
// serviceInit fail; --default-shutdown keeps VService's own serviceShutdown.

#include "VService.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

void say(const QString& text)
{
    const QByteArray line = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

class ExampleService : public VService
{
public:
    ExampleService(int argc, char** argv)
        : VService(QStringLiteral("vexo-example"), argc, argv, true, true, true, true)
    {
    }

    bool serviceInit(int argc, char** argv) override
    {
        QStringList arguments;
        for (int i = 1; i < argc; ++i) {
            arguments << QString::fromLocal8Bit(argv[i]);
            if (std::strcmp(argv[i], "--default-shutdown") == 0)
                _defaultShutdown = true;
        }
        say(QStringLiteral("init ") + arguments.join(QLatin1Char('|')));
        return !arguments.contains(QStringLiteral("--fail-init"));
    }

    void serviceMain(int, char**) override
    {
        say(QStringLiteral("main"));
        std::unique_lock<std::mutex> lock(_lock);
        _stopped.wait(lock, [this] { return _stopping; });
        say(QStringLiteral("main returns"));
    }

    void serviceShutdown() override
    {
        say(QStringLiteral("shutdown"));
        if (_defaultShutdown) {
            VService::serviceShutdown();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(_lock);
            _stopping = true;
        }
        _stopped.notify_all();
    }

    bool servicePause() override
    {
        say(QStringLiteral("pause"));
        return true;
    }

    bool serviceResume() override
    {
        say(QStringLiteral("resume"));
        return true;
    }

private:
    std::mutex _lock;
    std::condition_variable _stopped;
    bool _stopping = false;
    // Set by serviceInit while the signal thread may already run.
    std::atomic<bool> _defaultShutdown{false};
};

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && (std::strcmp(argv[1], "install") == 0 || std::strcmp(argv[1], "uninstall") == 0)) {
        ExampleService service(1, argv);
        const QString directory = QString::fromLocal8Bit(argv[2]);
        if (std::strcmp(argv[1], "uninstall") == 0)
            return service.uninstall(directory) ? 0 : 1;
        QStringList arguments;
        for (int i = 3; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return service.install(arguments, directory) ? 0 : 1;
    }
    // The default shutdown calls exit() on the signal thread while the main
    // routine still waits here: exit() leaves this stack frame in place.
    ExampleService service(argc, argv);
    return service.run() ? 0 : 1;
}
