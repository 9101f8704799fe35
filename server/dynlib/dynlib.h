// The shared libraries that only some of rigwarden's processes use, SQLite and zlib, opened at
// run time by the process that first calls them. The parent forks once per connection, and a
// fork costs in proportion to the parent's mappings: a library linked in maps five regions into
// every process, the parent included, which never calls it. Opened here, SQLite maps only into
// the poller and the children that read the history or record an action, zlib only into the
// poller and the children that end a gzip stream. Both stay Debian's shared libraries, which
// its security updates reach; since dpkg-shlibdeps cannot see them, the package names them.
#pragma once

#include <sqlite3.h>
#include <zlib.h>

#include <string>

namespace dynlib {

// The sonames of Debian's libsqlite3-0 and zlib1g: the versions of their interfaces that the
// headers above declare.
constexpr const char* kSqliteSoname = "libsqlite3.so.0";
constexpr const char* kZlibSoname = "libz.so.1";

// The SQLite functions that the history store calls.
struct Sqlite {
    decltype(&::sqlite3_open_v2) open_v2;
    decltype(&::sqlite3_close) close;
    decltype(&::sqlite3_busy_timeout) busy_timeout;
    decltype(&::sqlite3_errmsg) errmsg;
    decltype(&::sqlite3_extended_errcode) extended_errcode;
    decltype(&::sqlite3_exec) exec;
    decltype(&::sqlite3_prepare_v3) prepare_v3;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_reset) reset;
    decltype(&::sqlite3_clear_bindings) clear_bindings;
    decltype(&::sqlite3_step) step;
    decltype(&::sqlite3_bind_blob) bind_blob;
    decltype(&::sqlite3_bind_double) bind_double;
    decltype(&::sqlite3_bind_int64) bind_int64;
    decltype(&::sqlite3_bind_text) bind_text;
    decltype(&::sqlite3_column_blob) column_blob;
    decltype(&::sqlite3_column_bytes) column_bytes;
    decltype(&::sqlite3_column_double) column_double;
    decltype(&::sqlite3_column_int) column_int;
    decltype(&::sqlite3_column_int64) column_int64;
    decltype(&::sqlite3_column_text) column_text;
    decltype(&::sqlite3_get_autocommit) get_autocommit;
    decltype(&::sqlite3_last_insert_rowid) last_insert_rowid;
};

// The zlib functions that the snapshot's gzip bodies need.
struct Zlib {
    decltype(&::deflateInit2_) deflateInit2_;
    decltype(&::deflate) deflate;
    decltype(&::deflateEnd) deflateEnd;
    decltype(&::deflateReset) deflateReset;
    decltype(&::deflateBound) deflateBound;
    decltype(&::crc32) crc32;
    decltype(&::crc32_combine) crc32_combine;
};

// The library's functions, opened on the first call in this process and kept for its life;
// nullptr when it cannot be opened or lacks one of them, *error (when given) then says why.
// Thread-safe.
const Sqlite* sqlite(std::string* error = nullptr);
const Zlib* zlib(std::string* error = nullptr);

}  // namespace dynlib
