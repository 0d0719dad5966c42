#include "storage/SqlDialect.h"

#include <QSqlDatabase>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Column types and defaults differ; the tables are otherwise the same on
// both databases. $ID is an id column, $TIME a date-time type, $NOW the
// default of a time the database sets.
const char* const kTables[] = {
    "create table if not exists T_Plan ("
    " id $ID,"
    " projId integer not null,"
    " name text not null,"
    " author text,"
    " cTime $TIME default $NOW,"
    " mTime $TIME default $NOW,"
    " remark text,"
    " content text,"
    " tag text);",
    "create table if not exists T_Tc ("
    " id $ID,"
    " projId integer not null,"
    " title text not null,"
    " path text,"
    " author text,"
    " remark text,"
    " hw text,"
    " sw text,"
    " constraints text,"
    " tags text,"
    " timeout integer,"
    " content text not null,"
    " date $TIME default $NOW,"
    " mTime $TIME default $NOW);",
    "create table if not exists T_PlanTC ("
    " id $ID,"
    " planId integer references T_Plan(id) on delete cascade,"
    " tcId integer references T_Tc(id) on delete cascade);",
    "create table if not exists T_Job ("
    " id $ID,"
    " planId integer not null references T_Plan(id) on delete cascade,"
    " projId integer not null,"
    " totalCnt integer,"
    " finishCnt integer,"
    " status integer,"
    " starter text,"
    " sTime $TIME,"
    " eTime $TIME);",
    "create table if not exists T_JobDetail ("
    " id $ID,"
    " jobId integer not null references T_Job(id) on delete cascade,"
    " tcId integer not null references T_Tc(id) on delete cascade,"
    " seqIdx integer not null,"
    " status text,"
    " content text);",
    // Every change made through the server, newest last; "ids" is a JSON
    // object of the ids it touched, "time" ISO 8601 in UTC.
    "create table if not exists T_Audit ("
    " id $ID,"
    " time text not null,"
    " userName text not null,"
    " cmd text not null,"
    " ids text not null);",
    // Stations (hosts in mode "remote") as their last beat left them;
    // "lastSeen" is UTC text, as a job's "seen", and "tags" a JSON array.
    "create table if not exists T_Station ("
    " name text primary key,"
    " version text not null,"
    " lastSeen text not null);",
    "create table if not exists T_Device ("
    " station text not null references T_Station(name) on delete cascade,"
    " url text not null,"
    " tags text not null,"
    " state text not null,"
    " jobId integer,"
    " primary key (station, url));",
};

// One index per lookup the model makes, including the child side of every
// foreign key, so that deleting a test case, plan or job does not scan the
// tables that refer to it. The first one is the path index (see PathIndex).
const char* const kIndexes[] = {
    "create index if not exists I_PlanTC_planId on T_PlanTC (planId);",
    "create index if not exists I_PlanTC_tcId on T_PlanTC (tcId);",
    "create index if not exists I_Job_status on T_Job (status);",
    "create index if not exists I_Job_planId on T_Job (planId);",
    "create index if not exists I_JobDetail_jobId on T_JobDetail (jobId, seqIdx);",
    "create index if not exists I_JobDetail_tcId on T_JobDetail (tcId);",
    "create index if not exists I_Plan_tag on T_Plan (tag);",
    // The queue in the order it runs, and the jobs of a station.
    "create index if not exists I_Job_queue on T_Job (status, priority desc, id);",
    "create index if not exists I_Job_station on T_Job (station, status);",
    // One job of the queue at a time per device, whatever the servers
    // sharing the database decide at the same moment.
    "create unique index if not exists I_Job_device on T_Job (station, device) where status = 2 and device is not null;",
};

// SQLite: only an index with the NOCASE collation lets it turn the
// case-insensitive `like` prefix match into a range search; its entries end
// with the id, so it also gives the (path, id) order of pages without
// sorting. PostgreSQL: the same order from an expression index. lower() of a
// "C" text folds ASCII letters only, as NOCASE does, and sorts by bytes;
// NULLs sort last there unless told.
const char* const kSqlitePath = "path collate nocase";
const char* const kPostgresPath = "lower(path collate \"C\")";

} // namespace

SqlDialect SqlDialect::ForDatabase(const QString& database)
{
    const bool url = database.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
        || database.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
    return SqlDialect(url ? Postgres : Sqlite);
}

QString SqlDialect::DriverName() const
{
    return m_kind == Postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
}

bool SqlDialect::Configure(QSqlDatabase& db, const QString& database, QString& error) const
{
    if (m_kind == Sqlite) {
        db.setDatabaseName(database);
        return true;
    }
    const QUrl url(database, QUrl::StrictMode);
    const QString name = url.path().mid(1);
    if (!url.isValid() || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        error = QStringLiteral("not a PostgreSQL URL (postgresql://user[:password]@host[:port]/database): %1")
                    .arg(url.toDisplayString(QUrl::RemovePassword));
        return false;
    }
    db.setDatabaseName(name);
    db.setUserName(url.userName());
    db.setPassword(url.password());
    // ?host=/dir names the directory of a Unix socket, as libpq's URLs do.
    const QUrlQuery query(url);
    db.setHostName(query.hasQueryItem(QStringLiteral("host")) ? query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded)
                                                             : url.host());
    if (url.port() > 0)
        db.setPort(url.port());
    // A server that is down must not hold a request for the system's TCP
    // time-out; the next request tries again. Many threads connecting at
    // once to a busy server were seen to need more than 5 s.
    db.setConnectOptions(QStringLiteral("connect_timeout=15"));
    return true;
}

QStringList SqlDialect::Schema() const
{
    QStringList statements;
    if (m_kind == Sqlite)
        statements << QStringLiteral("PRAGMA foreign_keys=ON;");
    // Without it, every open logs a notice per table and index that exists.
    if (m_kind == Postgres)
        statements << QStringLiteral("set client_min_messages to warning;");
    const QString id = m_kind == Postgres ? QStringLiteral("integer generated by default as identity primary key")
                                          : QStringLiteral("integer primary key autoincrement");
    const QString time = m_kind == Postgres ? QStringLiteral("timestamp") : QStringLiteral("datetime");
    const QString now = m_kind == Postgres ? Now() : QStringLiteral("(%1)").arg(Now());
    for (const char* table : kTables)
        statements << QString::fromLatin1(table)
                          .replace(QLatin1String("$ID"), id)
                          .replace(QLatin1String("$TIME"), time)
                          .replace(QLatin1String("$NOW"), now);
    return statements;
}

QList<SqlDialect::Column> SqlDialect::AddedColumns() const
{
    // A job's verdict and the list it runs; what became of each case; for a
    // job a server hands out, its secret and when the server last heard of it.
    return {{"T_Job", "vResult", QStringLiteral("integer")},
            {"T_Job", "vRemark", QStringLiteral("text")},
            {"T_Job", "vReason", QStringLiteral("text")},
            {"T_Job", "caseIds", QStringLiteral("text")},
            {"T_Job", "secret", QStringLiteral("text")},
            {"T_Job", "seen", QStringLiteral("text")},
            {"T_Job", "waiting", QStringLiteral("integer")},
            // A job of the lab's queue: what it asked for (priority, device
            // tags or a device, maybe pinned to a station) and since when
            // (UTC text), then where it runs and the beat that took it.
            {"T_Job", "priority", QStringLiteral("integer")},
            {"T_Job", "qTags", QStringLiteral("text")},
            {"T_Job", "qDevice", QStringLiteral("text")},
            {"T_Job", "qStation", QStringLiteral("text")},
            {"T_Job", "qTime", QStringLiteral("text")},
            {"T_Job", "station", QStringLiteral("text")},
            {"T_Job", "device", QStringLiteral("text")},
            {"T_Job", "boot", QStringLiteral("text")},
            {"T_Job", "seq", QStringLiteral("integer")},
            // 1 once the station asked to cancel it, 2 once the station was told.
            {"T_Job", "cancel", QStringLiteral("integer")},
            // 1 once its station posted news of it: it reached the station.
            {"T_Job", "heard", QStringLiteral("integer")},
            // The process of the station that beat last, the one before, and
            // its last beat: a beat of an earlier process changes nothing.
            {"T_Station", "boot", QStringLiteral("text")},
            {"T_Station", "prevBoot", QStringLiteral("text")},
            {"T_Station", "seq", QStringLiteral("integer")},
            {"T_JobDetail", "vStatus", QStringLiteral("text")},
            {"T_JobDetail", "vRemark", QStringLiteral("text")},
            {"T_JobDetail", "vMs", QStringLiteral("integer")}};
}

QString SqlDialect::HasColumn(const QString& table, const QString& name) const
{
    if (m_kind == Postgres)
        return QString();
    return QStringLiteral("select 1 from pragma_table_info('%1') where name = '%2';").arg(table, name);
}

QString SqlDialect::AddColumn(const Column& column) const
{
    return QStringLiteral("alter table %1 add column %2%3 %4;")
        .arg(QLatin1String(column.table), m_kind == Postgres ? QStringLiteral("if not exists ") : QString(),
             QLatin1String(column.name), column.type);
}

QStringList SqlDialect::Indexes() const
{
    QStringList statements;
    statements << (m_kind == Postgres
                       ? QStringLiteral("create index if not exists I_Tc_path on T_Tc (%1 nulls first, id);").arg(QLatin1String(kPostgresPath))
                       : QStringLiteral("create index if not exists I_Tc_path on T_Tc (%1);").arg(QLatin1String(kSqlitePath)));
    for (const char* index : kIndexes)
        statements << QLatin1String(index);
    return statements;
}

QString SqlDialect::SchemaLock() const
{
    // Any constant shared by every process that opens the database.
    return m_kind == Postgres ? QStringLiteral("select pg_advisory_xact_lock(740512);") : QString();
}

QStringList SqlDialect::Tuning() const
{
    // Large enough to keep the path index of a million test cases (about
    // 35 MB) in memory, so that counting and paging every test case reads no
    // file. PostgreSQL's caches belong to its server.
    if (m_kind == Sqlite)
        return {QStringLiteral("PRAGMA cache_size=-65536;")};
    return {};
}

QString SqlDialect::Now() const
{
    return m_kind == Postgres ? QStringLiteral("localtimestamp(0)") : QStringLiteral("datetime('now', 'localtime')");
}

QString SqlDialect::PathWhere() const
{
    // PostgreSQL's `like` treats a backslash as an escape unless told
    // otherwise; SQLite's has no escape character.
    if (m_kind == Postgres)
        return QStringLiteral(" where %1 like lower(:path) escape ''").arg(QLatin1String(kPostgresPath));
    return QStringLiteral(" where path like :path");
}

QString SqlDialect::TestcaseOrder() const
{
    if (m_kind == Postgres)
        return QStringLiteral(" order by %1 nulls first, id").arg(QLatin1String(kPostgresPath));
    return QStringLiteral(" order by %1, id").arg(QLatin1String(kSqlitePath));
}

QString SqlDialect::Contains(const QString& column, const QString& parameter) const
{
    // SQLite's `like` folds ASCII letters only; lower() of a "C" text does the same.
    if (m_kind == Postgres)
        return QStringLiteral("lower(%1 collate \"C\") like lower(cast(%2 as text) collate \"C\") escape '\\'").arg(column, parameter);
    return QStringLiteral("%1 like %2 escape '\\'").arg(column, parameter);
}

QString SqlDialect::ContainsPattern(const QString& text)
{
    QString pattern;
    pattern.reserve(text.size() + 8);
    pattern += QLatin1Char('%');
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('\\'))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    pattern += QLatin1Char('%');
    return pattern;
}

QString SqlDialect::Begin() const
{
    // SQLite: immediate, so that a transaction that has begun cannot fail
    // later because another connection wrote meanwhile. PostgreSQL locks rows
    // as they change.
    return m_kind == Postgres ? QStringLiteral("begin;") : QStringLiteral("begin immediate;");
}

QString SqlDialect::ReturningId() const
{
    // PostgreSQL tables have no OIDs, so the driver cannot tell the new id.
    return m_kind == Postgres ? QStringLiteral(" returning id") : QString();
}

QString SqlDialect::InsertPlanTestcases() const
{
    // Links get their ids in the order of the list, which is the order a
    // plan's test cases are read back in.
    if (m_kind == Postgres)
        return QStringLiteral("insert into T_PlanTC (planId,tcId) select cast(:planId as integer), cast(t.value as integer) "
                              "from jsonb_array_elements_text(cast(:tcIds as jsonb)) with ordinality as t(value, n) order by t.n;");
    return QStringLiteral("insert into T_PlanTC (planId,tcId) select :planId, value from json_each(:tcIds) order by key;");
}

QString SqlDialect::QueueFits() const
{
    const QString device = QStringLiteral("(qDevice = :url and (qStation is null or qStation = :station))");
    if (m_kind == Postgres)
        return device + QStringLiteral(" or (qTags is not null and not exists (select 1 from jsonb_array_elements_text(cast(qTags as jsonb)) "
                                       "as w(tag) where w.tag not in (select jsonb_array_elements_text(cast(:tags as jsonb)))))");
    return device + QStringLiteral(" or (qTags is not null and not exists (select 1 from json_each(qTags) w "
                                   "where w.value not in (select value from json_each(:tags))))");
}

QString SqlDialect::InsertJobDetails() const
{
    if (m_kind == Postgres)
        return QStringLiteral("insert into T_JobDetail (jobId,tcId,seqIdx,status,vStatus,vRemark,vMs) select cast(:jobId as integer), "
                              "cast(t.value as integer), cast(t.n - 1 as integer), 'running', 'running', '', -1 "
                              "from jsonb_array_elements_text(cast(:tcIds as jsonb)) with ordinality as t(value, n) order by t.n;");
    return QStringLiteral("insert into T_JobDetail (jobId,tcId,seqIdx,status,vStatus,vRemark,vMs) "
                          "select :jobId, value, key, 'running', 'running', '', -1 from json_each(:tcIds) order by key;");
}

QVariant SqlDialect::TimeValue(const QDateTime& value) const
{
    // SQLite: a null QDateTime would be stored as an empty text; NULL needs a
    // null variant of the date-time type. PostgreSQL: the driver sends a
    // QDateTime as UTC, which a column without a time zone would keep as if
    // it were local time, so the local time goes as text.
    if (m_kind == Postgres)
        return value.isNull() ? QVariant(QVariant::String) : QVariant(value.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
    return value.isNull() ? QVariant(QVariant::DateTime) : QVariant(value);
}
