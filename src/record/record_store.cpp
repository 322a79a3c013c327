#include "record/record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"
#include "protocol/session_paths.h"

namespace corvel {
namespace {

constexpr std::string_view recordSuffix = ".record";
constexpr std::string_view temporarySuffix = ".tmp";

// $HOME only, when absolute: the daemon is linked statically, where the user database cannot
// be read reliably, and a session has HOME from its starter's environment.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? home : "";
}

bool validName(const std::string& name) {
    return isPlainName(name) && name.size() <= recordNameLimit;
}

std::string recordFile(const std::string& name) {
    return name + std::string(recordSuffix);
}

// A name never starts with '.', so no record's file is ever taken for a temporary one. The
// process id keeps two writers of one name (sessions of two session directories) apart.
std::string temporaryPrefix(const std::string& name) {
    return "." + name + ".";
}
std::string temporaryFile(const std::string& name) {
    return temporaryPrefix(name) + std::to_string(::getpid()) + std::string(temporarySuffix);
}

// Whether `file` is a temporary file of a write of `name`'s record: .NAME.PID.tmp.
bool isTemporaryOf(const std::string& name, const std::string& file) {
    std::string prefix = temporaryPrefix(name);
    if (file.size() <= prefix.size() + temporarySuffix.size() || !file.starts_with(prefix) ||
        !file.ends_with(temporarySuffix)) {
        return false;
    }
    std::string_view pid(file);
    pid = pid.substr(prefix.size(), file.size() - prefix.size() - temporarySuffix.size());
    return !pid.empty() &&
           std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a file or directory found in the store may not be trusted with a session's output;
// empty when it is the user's alone.
std::string privacyProblem(const struct stat& info) {
    if (info.st_uid != ::getuid()) {
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return "the group or others may use it";
    return {};
}

// Makes the directories leading to `directory` that are missing, the last one private.
void makeDirectories(const std::string& directory) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : std::filesystem::path(directory).lexically_normal()) {
        partial /= part;
        if (!part.empty()) ::mkdir(partial.c_str(), 0700);
    }
}

// Opens the record of `name` for reading, trusting nothing about what is there: not
// followed as a link, not waited on as a FIFO, taken only when it is a private regular file
// no larger than a record may be.
OwnedFd openRecord(int directory, const std::string& name, struct stat& info, RecordRead& refusal) {
    if (!validName(name)) {
        refusal.problem = "'" + name + "' cannot name a record";
        return OwnedFd();
    }
    OwnedFd fd(::openat(directory, recordFile(name).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        refusal.missing = errno == ENOENT;
        refusal.problem = errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno);
        return fd;
    }
    if (::fstat(fd.get(), &info) != 0) {
        refusal.problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refusal.problem = "not a regular file";
    } else if (std::string problem = privacyProblem(info); !problem.empty()) {
        refusal.problem = "not private: " + problem;
    } else if (static_cast<std::uint64_t>(info.st_size) > recordSizeLimit) {
        refusal.problem = "oversized: " + std::to_string(info.st_size) + " bytes";
    } else {
        return fd;
    }
    fd.reset();
    return fd;
}

// Up to `count` bytes from the start of the file; fewer when it ends first.
std::vector<std::uint8_t> readStart(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t n = readRetrying(fd, bytes.data() + filled, count - filled);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

RecordRead fromDecoded(DecodedRecord decoded) {
    RecordRead read;
    read.record = std::move(decoded.record);
    if (!read.record) read.problem = decoded.problem;
    return read;
}

// Creates the temporary file new and private. One already there is what an earlier write
// of this process (or of a process that had this id before) left when it was cut short.
OwnedFd createTemporary(int directory, const std::string& file) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd fd(::openat(directory, file.c_str(), flags, 0600));
    if (fd.get() < 0 && errno == EEXIST && ::unlinkat(directory, file.c_str(), 0) == 0) {
        fd.reset(::openat(directory, file.c_str(), flags, 0600));
    }
    return fd;
}

// The new file's bytes reach the disk before the rename makes it the record, so that the
// rename never publishes a file whose blocks a crash could lose; the directory follows, so
// that the rename itself survives one.
bool replaceRecord(int directory, const std::string& name, Bytes bytes) {
    std::string temporary = temporaryFile(name);
    OwnedFd file = createTemporary(directory, temporary);
    if (file.get() < 0) return false;
    if (writeAll(file.get(), bytes) && ::fsync(file.get()) == 0 &&
        ::renameat(directory, temporary.c_str(), directory, recordFile(name).c_str()) == 0) {
        ::fsync(directory);
        return true;
    }
    int cause = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    errno = cause;
    return false;
}

// The names in the directory; `directory` itself stays open and where it was.
std::vector<std::string> entryNames(int directory) {
    std::vector<std::string> names;
    int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* entries = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (entries == nullptr) {
        if (copy >= 0) ::close(copy);
        return names;
    }
    ::rewinddir(entries);  // the copy shares the offset of any earlier listing
    while (const dirent* entry = ::readdir(entries)) names.emplace_back(entry->d_name);
    ::closedir(entries);
    return names;
}

}  // namespace

std::string defaultStateDirectory() {
    std::string base = platform::stateDirectoryBase(homeDirectory());
    return base.empty() ? base : base + "/corvel";
}

std::optional<RecordStore> RecordStore::open(const std::string& directory, std::string& problem) {
    makeDirectories(directory);
    // O_NOFOLLOW refuses a link at the last step; O_DIRECTORY anything but a directory. A
    // trailing "/" or "/." would make the kernel follow a link before it.
    std::string path = std::filesystem::path(directory).lexically_normal().string();
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0) {
        bool link = errno == ELOOP || (errno == ENOTDIR && ::lstat(path.c_str(), &info) == 0 &&
                                       S_ISLNK(info.st_mode));
        problem = "state directory " + directory +
                  (link ? " is a symbolic link; use a real directory"
                        : " cannot be used: " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &info) != 0) {
        problem = "state directory " + directory + " cannot be used: " + std::strerror(errno);
        return std::nullopt;
    }
    if (std::string why = privacyProblem(info); !why.empty()) {
        problem = "state directory " + directory + " is not private: " + why +
                  "; it must be yours, mode 0700";
        return std::nullopt;
    }
    return RecordStore(std::move(fd));
}

bool RecordStore::write(const SessionRecord& record) const {
    std::optional<ByteBuffer> bytes = encodeRecord(record);
    if (!bytes) {
        errno = EINVAL;
        return false;
    }
    return replaceRecord(directory_.get(), record.name, bytes->bytes());
}

RecordRead RecordStore::read(const std::string& name) const {
    RecordRead read;
    struct stat info {};
    OwnedFd fd = openRecord(directory_.get(), name, info, read);
    if (fd.get() < 0) return read;
    std::vector<std::uint8_t> file = readStart(fd.get(), static_cast<std::size_t>(info.st_size));
    return fromDecoded(decodeRecord(file));
}

RecordRead RecordStore::readFacts(const std::string& name) const {
    RecordRead read;
    struct stat info {};
    OwnedFd fd = openRecord(directory_.get(), name, info, read);
    if (fd.get() < 0) return read;
    std::vector<std::uint8_t> prefix = readStart(fd.get(), recordHeaderSize);
    std::vector<std::uint8_t> facts = readStart(fd.get(), recordFactsEnd(prefix) - prefix.size());
    prefix.insert(prefix.end(), facts.begin(), facts.end());
    return fromDecoded(decodeRecordFacts(prefix, static_cast<std::uint64_t>(info.st_size)));
}

std::vector<ListedRecord> RecordStore::list() const {
    std::vector<ListedRecord> listed;
    for (const std::string& file : entryNames(directory_.get())) {
        if (!file.ends_with(recordSuffix)) continue;
        std::string name = file.substr(0, file.size() - recordSuffix.size());
        if (validName(name)) listed.push_back({name, readFacts(name)});
    }
    std::sort(listed.begin(), listed.end(),
              [](const ListedRecord& a, const ListedRecord& b) { return a.name < b.name; });
    return listed;
}

bool RecordStore::remove(const std::string& name) const {
    if (!validName(name)) {
        errno = EINVAL;
        return false;
    }
    for (const std::string& file : entryNames(directory_.get())) {
        if (isTemporaryOf(name, file)) ::unlinkat(directory_.get(), file.c_str(), 0);
    }
    return ::unlinkat(directory_.get(), recordFile(name).c_str(), 0) == 0;
}

}  // namespace corvel
