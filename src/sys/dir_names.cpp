#include "sys/dir_names.h"
#include "sys/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

bool local_file_system_type(unsigned long type) {
    switch (type) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
    case 0x794C7630: // overlay
        return true;
    default:
        return false;
    }
}

namespace {

std::string fold(const char* s) {
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// The spellings of one folded name present in a directory: the first in
// byte order, and the others (nearly always none).
struct Spellings {
    std::string first;
    std::vector<std::string> more;
};

// Spellings present in one directory, by folded name.
using NameIndex = std::unordered_map<std::string, Spellings>;

void add_name(NameIndex& names, const char* name) {
    Spellings& s = names[fold(name)];
    if (s.first.empty()) {
        s.first = name;
    } else if (s.first != name) {
        for (const std::string& other : s.more)
            if (other == name) return;
        s.more.emplace_back(name);
        if (s.more.back() < s.first) std::swap(s.more.back(), s.first);
    }
}

void remove_name(NameIndex& names, const char* name) {
    auto it = names.find(fold(name));
    if (it == names.end()) return;
    Spellings& s = it->second;
    if (s.first == name) {
        if (s.more.empty()) {
            names.erase(it);
            return;
        }
        auto least = std::min_element(s.more.begin(), s.more.end());
        s.first = std::move(*least);
        s.more.erase(least);
        return;
    }
    for (auto other = s.more.begin(); other != s.more.end(); ++other)
        if (*other == name) {
            s.more.erase(other);
            return;
        }
}

struct WatchedDir {
    std::string path;
    int wd;
    dev_t dev;
    ino_t ino;
    NameIndex names;
};

// A directory looked in recently without a watch.
struct Probe {
    std::string path;
    dev_t dev;
    ino_t ino;
    unsigned lookups;
};

constexpr size_t MAX_WATCHED = 8;
constexpr size_t MAX_PROBES = 16;
constexpr unsigned LOOKUPS_BEFORE_WATCH = 3;
constexpr uint32_t WATCH_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct DirNames {
    int fd = -1;
    pid_t owner = 0; // a forked child starts afresh: it must not eat the parent's events
    std::vector<WatchedDir> watched;
    std::vector<Probe> probes;
};

// Never destroyed: the lists of large directories are left to the end of
// the program rather than taken apart one name at a time.
DirNames& state = *new DirNames;

// Stops every watch. Their lists are taken apart, or with `keep_lists`
// (as large as a directory gets) left to the end of the program as the
// state is, rather than taken apart one name at a time.
void forget_all(bool keep_lists = false) {
    for (const WatchedDir& w : state.watched)
        inotify_rm_watch(state.fd, w.wd);
    if (keep_lists) {
        static std::vector<WatchedDir>& retired = *new std::vector<WatchedDir>;
        for (WatchedDir& w : state.watched)
            retired.push_back(std::move(w));
    }
    state.watched.clear();
}

void forget(size_t index) {
    inotify_rm_watch(state.fd, state.watched[index].wd);
    state.watched.erase(state.watched.begin() + long(index));
}

// Applies every change reported since the last call to the watched lists.
void apply_events() {
    if (state.fd < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(state.fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return; // EAGAIN: nothing more queued
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + pos);
            pos += ssize_t(sizeof(struct inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                forget_all();
                continue;
            }
            size_t i = 0;
            while (i < state.watched.size() && state.watched[i].wd != ev->wd)
                ++i;
            if (i == state.watched.size()) continue;
            WatchedDir& w = state.watched[i];
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                forget(i);
                continue;
            }
            if (ev->len == 0 || ev->name[0] == '\0') continue;
            if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                add_name(w.names, ev->name);
            else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
                remove_name(w.names, ev->name);
        }
    }
}

bool local_file_system(const char* path) {
    struct statfs fs;
    return statfs(path, &fs) == 0 && local_file_system_type(static_cast<unsigned long>(fs.f_type));
}

bool read_names(const char* path, NameIndex& names) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    // Every name first, so that the index is made at its size at once
    // rather than grown and spread again step by step.
    std::vector<std::string> read;
    while (struct dirent* e = readdir(dir))
        read.emplace_back(e->d_name);
    closedir(dir);
    names.reserve(read.size());
    for (const std::string& name : read)
        add_name(names, name.c_str());
    return true;
}

// Looks `name` up in directory `path` (or, when `fd` is not -1, the open
// directory `fd`) read once, without keeping a list: 1 with the first
// matching spelling in byte order, 0 when there is none, -1 when the
// directory cannot be read.
int find_in_dir(const char* path, const char* name, std::string& found, int fd = -1) {
    DIR* dir = nullptr;
    if (fd < 0) {
        dir = opendir(path);
    } else {
        // A descriptor of its own, which closedir closes.
        int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own >= 0 && (dir = fdopendir(own)) == nullptr) close(own);
    }
    if (dir == nullptr) return -1;
    bool any = false;
    while (struct dirent* e = readdir(dir)) {
        if (ascii_casecmp(e->d_name, name) != 0) continue;
        if (!any || found > e->d_name) found = e->d_name;
        any = true;
    }
    closedir(dir);
    return any ? 1 : 0;
}

// Starts watching `path`; nullptr when the host refuses.
WatchedDir* watch(const char* path, const struct stat& st) {
    if (state.fd < 0) {
        state.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (state.fd < 0) return nullptr;
    }
    if (state.watched.size() >= MAX_WATCHED) forget(0);
    // The watch comes first: what changes while the list is read is queued.
    int wd = inotify_add_watch(state.fd, path, WATCH_EVENTS);
    if (wd < 0) return nullptr;
    for (const WatchedDir& w : state.watched)
        if (w.wd == wd) return nullptr; // the same directory under another name
    WatchedDir w{path, wd, st.st_dev, st.st_ino, {}};
    struct stat again;
    if (!read_names(path, w.names) || stat(path, &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
        inotify_rm_watch(state.fd, wd);
        return nullptr;
    }
    state.watched.push_back(std::move(w));
    return &state.watched.back();
}

// Counts a lookup in an unwatched directory; true when it is looked in often.
bool probed_often(const std::string& path, const struct stat& st) {
    for (Probe& p : state.probes) {
        if (p.path == path) {
            if (p.dev != st.st_dev || p.ino != st.st_ino) {
                p = Probe{path, st.st_dev, st.st_ino, 0};
            }
            return ++p.lookups >= LOOKUPS_BEFORE_WATCH;
        }
    }
    if (state.probes.size() >= MAX_PROBES) state.probes.erase(state.probes.begin());
    state.probes.push_back(Probe{path, st.st_dev, st.st_ino, 1});
    return false;
}

int answer(const NameIndex& names, const char* name, std::string& found) {
    auto it = names.find(fold(name));
    if (it == names.end()) return 0;
    found = it->second.first;
    return 1;
}

} // namespace

namespace {

// Brings the state up to date before it is used: a forked child starts
// afresh, and the changes reported since the last use are applied.
void refresh_state() {
    pid_t me = getpid();
    if (state.owner != me) {
        if (state.fd >= 0) close(state.fd); // the child's copy only
        state = DirNames{};
        state.owner = me;
    }
    apply_events();
}

// The watched list of the directory `st` describes, under whatever name it
// was watched; nullptr when it is not watched.
WatchedDir* watched_dir(const struct stat& st) {
    for (WatchedDir& w : state.watched)
        if (w.dev == st.st_dev && w.ino == st.st_ino) return &w;
    return nullptr;
}

} // namespace

int dir_read_names(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    const char* path = dir.empty() ? "." : dir.c_str();
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    refresh_state();
    if (!watched_dir(st) && local_file_system(path)) {
        if (WatchedDir* w = watch(path, st)) {
            names.reserve(w->names.size());
            for (const auto& entry : w->names) {
                const Spellings& spellings = entry.second;
                if (spellings.first != "." && spellings.first != "..")
                    names.push_back(spellings.first);
                for (const std::string& name : spellings.more)
                    names.push_back(name);
            }
            return 0;
        }
    }
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return 0;
}

void dir_forget_watches() {
    pid_t me = getpid();
    if (state.owner != me) return; // a forked child's copy: the parent's own
    // The instance itself stays open: closed at once, it would wait for the
    // freeing of the watches just dropped.
    forget_all(true);
}

int dir_find_folded(const std::string& dir, const char* name, std::string& found) {
    const char* path = dir.empty() ? "." : dir.c_str();
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return dir_find_folded_in(dir, -1, st, name, found);
}

int dir_find_folded_in(const std::string& dir, int fd, const struct stat& st, const char* name,
                       std::string& found) {
    refresh_state();
    // A watched directory is known by its identity, not by the spelling of
    // the path it was watched under.
    if (WatchedDir* w = watched_dir(st)) return answer(w->names, name, found);
    const char* path = dir.empty() ? "." : dir.c_str();
    if (probed_often(path, st) && local_file_system(path)) {
        if (WatchedDir* w = watch(path, st)) return answer(w->names, name, found);
    }
    return find_in_dir(path, name, found, fd);
}
