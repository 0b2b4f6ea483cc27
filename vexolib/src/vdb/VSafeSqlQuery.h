#pragma once

#include "VexoLibExport.h"

#include <QSqlDatabase>
#include <QSqlQuery>

// A prepared query together with a copy of its database handle, so that the
// handle lives at least as long as the query. Move-only: a query's result set
// has one owner.
class VEXOLIB_EXPORT VSafeSqlQuery
{
public:
    // `query` must belong to `database`.
    VSafeSqlQuery(const QSqlDatabase& database, QSqlQuery&& query)
        : _database(database), _query(std::move(query))
    {
    }
    VSafeSqlQuery(VSafeSqlQuery&&) = default;
    VSafeSqlQuery& operator=(VSafeSqlQuery&&) = default;
    VSafeSqlQuery(const VSafeSqlQuery&) = delete;
    VSafeSqlQuery& operator=(const VSafeSqlQuery&) = delete;

    QSqlQuery& query() { return _query; }
    QSqlQuery* operator->() { return &_query; }
    QSqlQuery& operator*() { return _query; }
    const QSqlDatabase& database() const { return _database; }

private:
    // Declared first so that it is destroyed after the query.
    QSqlDatabase _database;
    QSqlQuery _query;
};
