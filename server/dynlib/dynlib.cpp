/*
 * Opens SQLite and zlib with dlopen and hands out their functions as tables of pointers. The first
 * call of sqlite() or zlib() builds a static result: open() loads the library, and the fill
 * function looks up the table's symbols through resolve(). tableOf() then turns that result into a
 * pointer or an error text. A failure is kept just like a success, so later calls in the process
 * report the same reason without a second attempt.
 */
#include "dynlib/dynlib.h"

#include <dlfcn.h>

namespace dynlib {

namespace {

// A library's function table once opened, or why it could not be.
template <typename Table>
struct Opened {
    Table table{};
    bool ok = false;
    std::string error;
};

// Sets fn to the library's symbol name; false, with the reason in *error, when it has none.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn, std::string* error) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        *error = std::string("no ") + name + " in the library";
        return false;
    }
    // Fn comes from the header's declaration of the function. The cast itself checks nothing: the
    // soname is what ties the library to that declaration.
    fn = reinterpret_cast<Fn>(symbol);
    return true;
}

// Opens soname and fills its table with fill(handle, table, error). The handle is never
// closed: the functions stay in use until the process ends.
template <typename Table, typename Fill>
Opened<Table> open(const char* soname, Fill fill) {
    Opened<Table> opened;
    // RTLD_NOW makes an unresolved function fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from serving libraries loaded afterwards.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() may return null, from which a std::string must not be built.
        const char* why = ::dlerror();
        opened.error = why != nullptr ? why : std::string("cannot open ") + soname;
        return opened;
    }
    opened.ok = fill(handle, opened.table, &opened.error);
    // Gives, for example, "libz.so.1: no crc32_combine in the library". The table may be partly
    // filled at this point; ok being false keeps tableOf() from handing it out.
    if (!opened.ok) opened.error = std::string(soname) + ": " + opened.error;
    return opened;
}

template <typename Table>
const Table* tableOf(const Opened<Table>& opened, std::string* error) {
    if (!opened.ok && error != nullptr) *error = opened.error;
    return opened.ok ? &opened.table : nullptr;
}

// The && chain stops at the first missing symbol, so the error names that one.
bool fillSqlite(void* h, Sqlite& t, std::string* e) {
    return resolve(h, "sqlite3_open_v2", t.open_v2, e) && resolve(h, "sqlite3_close", t.close, e) &&
           resolve(h, "sqlite3_busy_timeout", t.busy_timeout, e) &&
           resolve(h, "sqlite3_errmsg", t.errmsg, e) &&
           resolve(h, "sqlite3_extended_errcode", t.extended_errcode, e) &&
           resolve(h, "sqlite3_exec", t.exec, e) &&
           resolve(h, "sqlite3_prepare_v3", t.prepare_v3, e) &&
           resolve(h, "sqlite3_finalize", t.finalize, e) &&
           resolve(h, "sqlite3_reset", t.reset, e) &&
           resolve(h, "sqlite3_clear_bindings", t.clear_bindings, e) &&
           resolve(h, "sqlite3_step", t.step, e) &&
           resolve(h, "sqlite3_bind_blob", t.bind_blob, e) &&
           resolve(h, "sqlite3_bind_double", t.bind_double, e) &&
           resolve(h, "sqlite3_bind_int64", t.bind_int64, e) &&
           resolve(h, "sqlite3_bind_text", t.bind_text, e) &&
           resolve(h, "sqlite3_column_blob", t.column_blob, e) &&
           resolve(h, "sqlite3_column_bytes", t.column_bytes, e) &&
           resolve(h, "sqlite3_column_double", t.column_double, e) &&
           resolve(h, "sqlite3_column_int", t.column_int, e) &&
           resolve(h, "sqlite3_column_int64", t.column_int64, e) &&
           resolve(h, "sqlite3_column_text", t.column_text, e) &&
           resolve(h, "sqlite3_get_autocommit", t.get_autocommit, e) &&
           resolve(h, "sqlite3_last_insert_rowid", t.last_insert_rowid, e);
}

bool fillZlib(void* h, Zlib& t, std::string* e) {
    // deflateInit2 is a macro in zlib.h; the symbol to look up is deflateInit2_, whose callers
    // also pass the zlib version and the stream size.
    return resolve(h, "deflateInit2_", t.deflateInit2_, e) && resolve(h, "deflate", t.deflate, e) &&
           resolve(h, "deflateEnd", t.deflateEnd, e) &&
           resolve(h, "deflateReset", t.deflateReset, e) &&
           resolve(h, "deflateBound", t.deflateBound, e) && resolve(h, "crc32", t.crc32, e) &&
           resolve(h, "crc32_combine", t.crc32_combine, e);
}

}  // namespace

const Sqlite* sqlite(std::string* error) {
    static const Opened<Sqlite> opened = open<Sqlite>(kSqliteSoname, fillSqlite);
    return tableOf(opened, error);
}

const Zlib* zlib(std::string* error) {
    static const Opened<Zlib> opened = open<Zlib>(kZlibSoname, fillZlib);
    return tableOf(opened, error);
}

}  // namespace dynlib
