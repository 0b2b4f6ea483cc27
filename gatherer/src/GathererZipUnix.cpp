#include "GathererZip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// 1980-01-01 00:00 local time, the earliest time a ZIP entry can carry.
std::time_t earliestZipTime()
{
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class ZipArchive {
public:
    explicit ZipArchive(zip_t* archive) : _archive(archive) {}
    ~ZipArchive()
    {
        if (_archive)
            zip_discard(_archive);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    zip_t* get() const { return _archive; }
    // Writes the archive out; the object no longer owns it either way.
    bool close()
    {
        if (zip_close(_archive) == 0) {
            _archive = nullptr;
            return true;
        }
        return false;
    }

private:
    zip_t* _archive;
};

class TreeAdder {
public:
    TreeAdder(zip_t* archive, std::string root) : _archive(archive), _root(std::move(root)), _earliest(earliestZipTime()) {}

    // Adds the folder `relative` (empty for the root itself) and what is below it.
    std::string addFolder(const std::string& relative)
    {
        const std::string path = relative.empty() ? _root : _root + "/" + relative;
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            ::closedir(dir);
        } else {
            return "Cannot read the folder " + path;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string entryName = relative.empty() ? name : relative + "/" + name;
            const std::string entryPath = _root + "/" + entryName;
            struct stat st;
            if (::lstat(entryPath.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                const zip_int64_t index = zip_dir_add(_archive, entryName.c_str(), ZIP_FL_ENC_GUESS);
                if (index < 0)
                    return archiveError(entryName);
                setTime(index, st.st_mtime);
                // Unpacked, the folder gets the mode it had (0700 here),
                // not one open to everybody.
                zip_file_set_external_attributes(_archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFDIR | (st.st_mode & 07777)) << 16);
                if (std::string error = addFolder(entryName); !error.empty())
                    return error;
            } else if (S_ISREG(st.st_mode)) {
                zip_source_t* source = zip_source_file(_archive, entryPath.c_str(), 0, -1);
                if (!source)
                    return archiveError(entryName);
                const zip_int64_t index = zip_file_add(_archive, entryName.c_str(), source, ZIP_FL_ENC_GUESS);
                if (index < 0) {
                    zip_source_free(source);
                    return archiveError(entryName);
                }
                setTime(index, st.st_mtime);
            }
        }
        return {};
    }

private:
    void setTime(zip_int64_t index, std::time_t time)
    {
        zip_file_set_mtime(_archive, static_cast<zip_uint64_t>(index), std::max(time, _earliest), 0);
    }

    std::string archiveError(const std::string& entryName)
    {
        return "Cannot add " + entryName + " to the archive: " + zip_strerror(_archive);
    }

    zip_t* _archive;
    std::string _root;
    std::time_t _earliest;
};

} // namespace

std::string gathererWriteZip(const std::string& archivePath, const std::string& root)
{
    int errorCode = 0;
    ZipArchive archive(zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &errorCode));
    if (!archive.get()) {
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        std::string text = "Cannot create the archive " + archivePath + ": " + zip_error_strerror(&error);
        zip_error_fini(&error);
        return text;
    }
    if (std::string error = TreeAdder(archive.get(), root).addFolder({}); !error.empty())
        return error;
    if (!archive.close())
        return "Cannot write the archive " + archivePath + ": " + zip_strerror(archive.get());
    return {};
}
