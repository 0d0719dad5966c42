// autotest-server: the remote test-management server. Stations (hosts in mode
// "remote") and the web console post JSON requests to /api; test cases,
// plans and job records live in a SQLite file or a PostgreSQL database.

#include "apps/common/ProgramOptions.h"
#include "apps/common/SignalQuit.h"
#include "platform/Debugger.h"
#include "server/ApiServer.h"
#include "storage/LocalModel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>

namespace {

// A database URL as it may be logged: without its password.
QString shown(const QString& database)
{
    if (!database.contains(QLatin1String("://")))
        return database;
    return QUrl(database).toDisplayString(QUrl::RemovePassword);
}

// Every connection is a file descriptor, and the usual soft limit (1024)
// is below the connection limit; the hard limit is ours to take.
void raiseFileLimit(int connections)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // The database connections, the log and the listening socket need some.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(connections) + 64)
        KIV_LOG("Server", "main", 1) << "Only " << qint64(limit.rlim_cur) << " file descriptors: fewer than "
                                     << connections << " connections can be open";
}

QCommandLineOption hidden(QCommandLineOption option)
{
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

} // namespace

int main(int argc, char* argv[])
{
    // Every time read from the database is converted to local time; with TZ
    // unset, glibc looks at /etc/localtime again on each conversion, a
    // measurable share of a "fetch_tc". Named explicitly, the file is read once.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    QCoreApplication app(argc, argv);
    ProgramOptions options(QStringLiteral("autotest-server"), QStringLiteral(
        "Serves the test-management API that hosts in mode \"remote\" use: POST /api with one JSON request,\n"
        "one JSON object back. Several hosts (stations) may share it, and several servers may share one\n"
        "PostgreSQL database. Log lines go to stderr; KIV_LOG_LEVEL=3 logs every request."));
    const QCommandLineOption addressOption = ProgramOptions::AddressOption();
    const QCommandLineOption portOption = ProgramOptions::PortOption(
        8080, QStringLiteral(" and logs it (default 8080, where hosts look by default)"));
    const QCommandLineOption databaseOption(QStringLiteral("database"),
        QStringLiteral("A SQLite file, or postgresql://user[:password]@host[:port]/database (?host=/dir for a Unix\n"
                       "socket directory). Default: Data/server.db3 beside this program."),
        QStringLiteral("path|url"));
    const QCommandLineOption ioThreadsOption(QStringLiteral("io-threads"),
        QStringLiteral("Threads that read and write the connections (default: one per core, at least 2; here %1).\n"
                       "A connection holds no thread, idle or not.").arg(ServerConfig().ioThreads),
        QStringLiteral("count"), QString::number(ServerConfig().ioThreads));
    // Before, the connections served at once, a thread each; accepted so that
    // older command lines still start.
    const QCommandLineOption threadsOption = hidden(QCommandLineOption(QStringLiteral("threads"),
        QStringLiteral("No longer used."), QStringLiteral("count")));
    const QCommandLineOption maxConnectionsOption(QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once; a further one gets HTTP 503 and is closed (default 4096)."),
        QStringLiteral("count"), QStringLiteral("4096"));
    const QCommandLineOption maxBufferedOption(QStringLiteral("max-buffered-mib"),
        QStringLiteral("Request bodies being read plus replies being written, all connections together; a request\n"
                       "whose body would pass it gets HTTP 503 \"Server busy, try again\" (default 256)."),
        QStringLiteral("MiB"), QStringLiteral("256"));
    // For tests: deadlines short enough to wait for.
    const QCommandLineOption headerTimeoutOption = hidden(QCommandLineOption(QStringLiteral("header-timeout-ms"),
        QStringLiteral("Time for a whole request header."), QStringLiteral("ms"), QString::number(ServerConfig().headerTimeoutMs)));
    const QCommandLineOption bodyTimeoutOption = hidden(QCommandLineOption(QStringLiteral("body-timeout-ms"),
        QStringLiteral("Time for a whole request body."), QStringLiteral("ms"), QString::number(ServerConfig().bodyTimeoutMs)));
    const QCommandLineOption idleTimeoutOption = hidden(QCommandLineOption(QStringLiteral("idle-timeout-ms"),
        QStringLiteral("Time a kept-alive connection may wait for its next request."), QStringLiteral("ms"),
        QString::number(ServerConfig().idleTimeoutMs)));
    const QCommandLineOption workOption(QStringLiteral("database-work"),
        QStringLiteral("Threads that answer requests, one database connection each (default two per core,\n"
                       "here %1); requests wait for them in the order they came. More makes every answer\n"
                       "slower, not more of them. With PostgreSQL, these of all servers together must stay\n"
                       "below its max_connections.").arg(ServerConfig().databaseWork),
        QStringLiteral("count"), QString::number(ServerConfig().databaseWork));
    const QCommandLineOption originOption = ProgramOptions::OriginOption(
        QStringLiteral("call /api"),
        QStringLiteral("http://127.0.0.1:8080 and http://localhost:8080, plus this server's own port on both names"));
    const QCommandLineOption tokenOption = ProgramOptions::TokenOption(QStringLiteral("every /api request must carry"));
    const QCommandLineOption usersOption(QStringLiteral("users"),
        QStringLiteral("File of the people who may call /api, one per line: NAME ROLE TOKEN, separated by blanks; # starts "
                       "a comment. A request is done as the user whose token it carries (sent as with --token). Roles: "
                       "viewer reads; engineer also writes test cases and plans and runs jobs (stations need one); admin "
                       "also deletes and reads \"audit_log\", the record of every change. Read at start; not with --token."),
        QStringLiteral("file"));
    const QCommandLineOption maxBodyOption(QStringLiteral("max-body-mib"),
        QStringLiteral("Largest request body; a larger one gets HTTP 413 before any of it is read (default 16)."),
        QStringLiteral("MiB"),
        QStringLiteral("16"));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
        QStringLiteral("Folder whose files are served at / (GET and HEAD). Default: console/ beside this program,\n"
                       "../share/kivautotest/console from it (an installed tree), or the source tree's console/."),
        QStringLiteral("dir"));
    const QCommandLineOption leaseOption(QStringLiteral("job-lease-s"),
        QStringLiteral("A running job whose station has sent nothing for this long is finished as \"Station lost\"\n"
                       "(default 600). Stations report at least every third of it while a job runs."),
        QStringLiteral("seconds"), QStringLiteral("600"));
    const QCommandLineOption stationLeaseOption(QStringLiteral("station-lease-s"),
        QStringLiteral("A station is shown online while its last \"station_beat\" is younger than this; the reply\n"
                       "tells it to beat within it (default 30; 0: stations are shown offline at once, for tests)."),
        QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption databaseTimeoutOption(QStringLiteral("database-timeout-ms"),
        QStringLiteral("A database statement, or a wait for a lock, running longer is stopped and its request\n"
                       "answered with a failure; the worker goes on with the next (default 30000, 0 = none)."),
        QStringLiteral("ms"), QString::number(ServerConfig().databaseTimeoutMs));
    options.Add({addressOption, portOption, databaseOption, ioThreadsOption, workOption, originOption, tokenOption,
                 usersOption, maxBodyOption, maxConnectionsOption, maxBufferedOption, consoleOption, leaseOption, stationLeaseOption,
                 databaseTimeoutOption, threadsOption, headerTimeoutOption, bodyTimeoutOption, idleTimeoutOption});
    options.Process(app);
    const QCommandLineParser& parser = options.Parser();

    ServerConfig config;
    QHostAddress address;
    quint16 port = 0;
    qint64 ioThreads = 0, databaseWork = 0, maxBodyMiB = 0, leaseSeconds = 0, stationLeaseSeconds = 0, maxConnections = 0;
    qint64 maxBufferedMiB = 0;
    qint64 headerTimeout = 0, bodyTimeout = 0, idleTimeout = 0, databaseTimeout = 0, ignored = 0;
    const qint64 hour = 3600 * 1000;
    if (!options.ReadAddress(addressOption, address) || !options.ReadPort(portOption, port)
        || !options.ReadNumber(ioThreadsOption, 1, 256, ioThreads) || !options.ReadNumber(workOption, 1, 4096, databaseWork)
        || !options.ReadNumber(maxBodyOption, 1, 1024, maxBodyMiB) || !options.ReadNumber(leaseOption, 1, 7 * 24 * 3600, leaseSeconds)
        || !options.ReadNumber(stationLeaseOption, 0, 24 * 3600, stationLeaseSeconds)
        || !options.ReadNumber(maxConnectionsOption, 1, 1000000, maxConnections)
        || !options.ReadNumber(maxBufferedOption, 1, 1 << 20, maxBufferedMiB)
        || !options.ReadNumber(headerTimeoutOption, 1, hour, headerTimeout) || !options.ReadNumber(bodyTimeoutOption, 1, hour, bodyTimeout)
        || !options.ReadNumber(idleTimeoutOption, 1, hour, idleTimeout)
        || !options.ReadNumber(databaseTimeoutOption, 0, hour, databaseTimeout)
        || (parser.isSet(threadsOption) && !options.ReadNumber(threadsOption, 1, 4096, ignored))
        || !options.ReadToken(tokenOption, config.token))
        return 2;
    // Two sources of who may call would leave one of them unused.
    if (parser.isSet(usersOption) && parser.isSet(tokenOption)) {
        options.Fail(QStringLiteral("--users and --token exclude each other: give every station and client a token in the users file"));
        return 2;
    }
    if (parser.isSet(usersOption)) {
        QString error;
        if (!config.users.Load(parser.value(usersOption), error)) {
            options.Fail(error);
            return 2;
        }
    }
    // The users' tokens guard the port as the one token does.
    if (!options.TokenGuards(address, config.users.IsEmpty() ? config.token : QByteArray("users"),
                             QStringLiteral("change the test records")))
        return 2;
    // A body the budget cannot hold would be refused as "busy" for ever.
    if (maxBufferedMiB < maxBodyMiB) {
        options.Fail(QStringLiteral("--max-buffered-mib (%1) must be at least --max-body-mib (%2)").arg(maxBufferedMiB).arg(maxBodyMiB));
        return 2;
    }
    if (parser.isSet(threadsOption))
        KIV_LOG("Server", "main", 1) << "--threads is no longer used: connections hold no thread (see --io-threads)";
    config.address = address.toString();
    config.port = port;
    config.ioThreads = int(ioThreads);
    config.databaseWork = int(databaseWork);
    config.maxBodyBytes = maxBodyMiB << 20;
    config.maxConnections = int(maxConnections);
    config.maxBufferedBytes = maxBufferedMiB << 20;
    config.headerTimeoutMs = int(headerTimeout);
    config.bodyTimeoutMs = int(bodyTimeout);
    config.idleTimeoutMs = int(idleTimeout);
    config.databaseTimeoutMs = int(databaseTimeout);
    config.jobLeaseMs = int(leaseSeconds * 1000);
    config.stationLeaseMs = int(stationLeaseSeconds * 1000);
    ProgramOptions::ReadTcListLimit(config.maxTcList);
    config.origins = parser.values(originOption);

    const QString appDir = QCoreApplication::applicationDirPath();
    config.database = parser.value(databaseOption);
    if (config.database.isEmpty()) {
        if (!QDir().mkpath(appDir + QStringLiteral("/Data")))
            KIV_LOG("Server", "main", 0) << "Can't create " << appDir << "/Data";
        config.database = appDir + QStringLiteral("/Data/server.db3");
    }
    if (parser.isSet(consoleOption))
        config.consoleDir = parser.value(consoleOption);
    else if (QFileInfo(appDir + QStringLiteral("/console")).isDir())
        config.consoleDir = appDir + QStringLiteral("/console");
    else if (QFileInfo(appDir + QStringLiteral("/../share/kivautotest/console")).isDir())
        config.consoleDir = QDir::cleanPath(appDir + QStringLiteral("/../share/kivautotest/console"));
    else if (QFileInfo(QStringLiteral(KIV_CONSOLE_DIR)).isDir())
        config.consoleDir = QStringLiteral(KIV_CONSOLE_DIR);

    // The schema is created (or checked) once before any request, so that a
    // database that cannot be used shows at start-up.
    {
        LocalModel model;
        if (!model.Open(config.database, QStringLiteral("AutoTestServer-setup"))) {
            // LastErrorText gives a reason once.
            QString error = model.LastErrorText();
            if (error.isEmpty())
                error = model.ConnectionErrorText();
            KIV_LOG("Server", "main", 0) << "Can't open the database " << shown(config.database) << ": " << error;
            return 1;
        }
    }

    SignalQuit signalQuit;
    QObject::connect(&signalQuit, &SignalQuit::Received, &app, [](int signal) {
        KIV_LOG("Server", "main", 2) << "Signal " << signal << " received, shutting down";
    });

    raiseFileLimit(config.maxConnections);
    ApiServer server(config);
    QString error;
    if (!server.Start(error)) {
        KIV_LOG("Server", "main", 0) << error;
        return 1;
    }
    KIV_LOG("Server", "main", 2) << "Database " << shown(config.database) << ", " << config.ioThreads << " I/O threads, "
                                 << config.databaseWork << " database connections";
    KIV_LOG("Server", "main", 2) << "Limits: " << config.maxConnections << " connections, bodies of " << maxBodyMiB
                                 << " MiB, " << maxBufferedMiB << " MiB buffered in all";
    KIV_LOG("Server", "main", 2) << "Console "
                                 << (config.consoleDir.isEmpty() ? QStringLiteral("none") : config.consoleDir);
    KIV_LOG("Server", "main", 2) << "Browser origins allowed: " << server.Gate().AllowedOrigins().join(QStringLiteral(", "))
                                 << (!config.users.IsEmpty() ? QStringLiteral("; requests must carry a user's token (%1 users from %2)")
                                                                   .arg(config.users.Size()).arg(parser.value(usersOption))
                                     : config.token.isEmpty() ? QStringLiteral("; no token required")
                                                              : QStringLiteral("; requests must carry the token"));
    KIV_LOG("Server", "main", 2) << "Listening on http://" << config.address << ":" << server.Port() << "/api";

    // Jobs of stations that went silent are looked for a few times per lease,
    // from one lease after the start: stations that could not reach a server
    // that was down get a whole lease to be heard again.
    QTimer leaseCheck;
    leaseCheck.setInterval(qBound(250, config.jobLeaseMs / 4, 30000));
    QObject::connect(&leaseCheck, &QTimer::timeout, &app, [&server] { server.ExpireJobs(); });
    QTimer::singleShot(config.jobLeaseMs, &leaseCheck, qOverload<>(&QTimer::start));
    // The same for stations, when they can be lost at all.
    QTimer stationCheck;
    stationCheck.setInterval(qBound(250, config.stationLeaseMs / 4, 30000));
    QObject::connect(&stationCheck, &QTimer::timeout, &app, [&server] { server.ExpireStations(); });
    if (config.stationLeaseMs > 0)
        QTimer::singleShot(config.stationLeaseMs, &stationCheck, qOverload<>(&QTimer::start));

    const int status = app.exec();
    server.Stop();
    KIV_LOG("Server", "main", 2) << "Stopped";
    return status;
}
