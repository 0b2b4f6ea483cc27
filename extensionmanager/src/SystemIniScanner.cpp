/*
 * Reads the system's INI settings with the engine's own parser and keeps them in one shared
 * ScannerState. The first call of ensureTable() starts readConfiguredFiles(), which picks a
 * directory or a single file, builds its path with underConfDir() and passes it to readDirectory()
 * or readFile(); the parser then hands each entry to keepEntry(). Lookups go through
 * ensureTable(), so they need no set-up call, but php.ini must have been read before the first
 * one, since it names the source.
 */
#include "SystemIniScanner.h"

#include "EngineErrors.h"
#include "PhpEngine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace vem {

namespace {

struct ScannerState
{
    SystemIniTable table;
    bool initialised = false;
    // Cleared by the first warning about a file that cannot be opened, so a directory full of them
    // gives one warning.
    bool reportUnreadable = true;
    std::string resolvedPath;
};

ScannerState& state()
{
    static ScannerState scanner;
    return scanner;
}

// Copies the string by its length. An entry that is not a string, such as an array, counts as
// absent.
std::optional<std::string> phpIniValue(const char* name)
{
    zval* value = cfg_get_entry(name, static_cast<uint32_t>(std::strlen(name)));
    if (!value || Z_TYPE_P(value) != IS_STRING)
        return std::nullopt;
    return std::string(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

// Section headers and "name[]" entries come with other callback types and are skipped, so a key
// counts the same in whatever section it stands. The value is null for a key written without "=".
void keepEntry(zval* key, zval* value, zval*, int callbackType, void* table)
{
    if (callbackType != ZEND_INI_PARSER_ENTRY || !key || !value || Z_TYPE_P(key) != IS_STRING
        || Z_TYPE_P(value) != IS_STRING)
        return;
    static_cast<SystemIniTable*>(table)->put(std::string(Z_STRVAL_P(key), Z_STRLEN_P(key)),
                                             std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)));
}

void readFile(const std::string& path)
{
    struct stat status;
    // A missing path or a directory is passed over without a warning, so a directory named "x.ini"
    // does no harm in a scan.
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        if (state().reportUnreadable) {
            engineError(E_WARNING, "Failed to read ini file [%s], %s", path.c_str(), std::strerror(errno));
            state().reportUnreadable = false;
        }
        return;
    }
    zend_file_handle handle;
    zend_stream_init_fp(&handle, file, path.c_str());
    zend_parse_ini_file(&handle, true, ZEND_INI_SCANNER_NORMAL, keepEntry, &state().table);
    zend_destroy_file_handle(&handle); // closes the file
}

// Reads the directory's "*.ini" files (case-sensitive), in byte order of
// their names so that which declaration wins does not depend on the file
// system.
void readDirectory(const std::string& path)
{
    if (path.size() >= PATH_MAX - 2) {
        engineError(E_WARNING, "Directory path is too long: %s", path.c_str());
        return;
    }
    DIR* directory = opendir(path.c_str());
    if (!directory) {
        engineError(E_WARNING, "Will not parse file %s and beyond (error: %u)", "", static_cast<unsigned>(errno));
        return;
    }
    std::vector<std::string> names;
    std::string lastName;
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it must be zero before each call.
    errno = 0;
    while (const dirent* entry = readdir(directory)) {
        lastName = entry->d_name;
        // Only the part from the last dot counts: "a.ini" is taken, "a.ini.bak" is not.
        const std::size_t dot = lastName.rfind('.');
        if (dot != std::string::npos && lastName.compare(dot, std::string::npos, ".ini") == 0)
            names.push_back(lastName);
        errno = 0;
    }
    // Names collected before the error are still read below.
    if (errno != 0)
        engineError(E_WARNING, "will not parse file %s and beyond (error: %u)", lastName.c_str(),
                    static_cast<unsigned>(errno));
    closedir(directory);
    std::sort(names.begin(), names.end());
    // A later file overrides an earlier one. Byte order puts "10.ini" before "9.ini", so a name
    // set in both keeps the value from "9.ini".
    for (const std::string& name : names)
        readFile(path + "/" + name);
}

// Builds conf_dir "/" name, or reports why it cannot.
std::optional<std::string> underConfDir(const char* directive, const std::string& value, const char* what)
{
    const std::optional<std::string> confDir = phpIniValue("vexo.conf_dir");
    if (!confDir) {
        engineError(E_ERROR, "%s was specified (%s), but %s was not: can't locate the %s", directive, value.c_str(),
                    "vexo.conf_dir", what);
        return std::nullopt;
    }
    // The 2 stands for the "/" and the closing null: with a PATH_MAX of 4096, both parts together
    // may have 4094 characters.
    if (confDir->size() + value.size() + 2 > PATH_MAX) {
        engineError(E_ERROR, "%s path too long (%s: %s, %s: %s)", what,
                    "vexo.conf_dir", confDir->c_str(), directive, value.c_str());
        return std::nullopt;
    }
    return *confDir + "/" + value;
}

void readConfiguredFiles()
{
    // The scan directory wins over the single file, which is not tried even when the directory's
    // path cannot be built.
    if (const std::optional<std::string> scanDir = phpIniValue("vexo.ini_scandir")) {
        if (const std::optional<std::string> path = underConfDir("vexo.ini_scandir", *scanDir, "scandir")) {
            // Set before reading, so scannedPath() gives the path even if reading it fails.
            state().resolvedPath = *path;
            readDirectory(*path);
        }
    } else if (const std::optional<std::string> iniFile = phpIniValue("vexo.ini_file")) {
        if (const std::optional<std::string> path = underConfDir("vexo.ini_file", *iniFile, "ini file")) {
            state().resolvedPath = *path;
            readFile(*path);
        }
    }
}

} // namespace

const SystemIniTable& ensureTable()
{
    ScannerState& scanner = state();
    if (!scanner.initialised) {
        // Set before the read, so a failed attempt is not repeated and a lookup made during the
        // read does not start another.
        scanner.initialised = true;
        readConfiguredFiles();
    }
    return scanner.table;
}

std::optional<std::string> scannerLookup(const std::string& name)
{
    return ensureTable().find(name);
}

std::optional<std::string> configLookup(const std::string& name)
{
    // A scanned value that is empty still hides the one in php.ini, since the test is for
    // presence.
    if (std::optional<std::string> scanned = scannerLookup(name))
        return scanned;
    return phpIniValue(name.c_str());
}

std::optional<std::string> systemPath(const std::string& name, int index)
{
    return systemPathWith(name, index, [](const std::string& directive) { return configLookup(directive); });
}

const std::string& scannedPath()
{
    // resolvedPath is filled by the first read, so that has to happen before it is returned.
    ensureTable();
    return state().resolvedPath;
}

void applyToEngineEntries()
{
    for (const auto& [name, value] : ensureTable().entries()) {
        auto* entry = static_cast<zend_ini_entry*>(zend_hash_str_find_ptr(EG(ini_directives), name.data(), name.size()));
        if (!entry)
            continue;
        // The last argument asks for persistent memory, because the entry outlives a single
        // request.
        zend_string* newValue = zend_string_init(value.data(), value.size(), 1);
        // The handler runs before the entry is changed. On refusal only the new string is
        // released, and the old value stays in place.
        if (entry->on_modify
            && entry->on_modify(entry, newValue, entry->mh_arg1, entry->mh_arg2, entry->mh_arg3, -1) != SUCCESS) {
            zend_string_release(newValue);
            continue;
        }
        if (entry->value)
            zend_string_release(entry->value);
        entry->value = newValue;
    }
}

} // namespace vem
