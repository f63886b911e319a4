/*
 * Brings path texts into one absolute, tidy form and does the splitting, joining, checking and
 * creating of directories around it. path_full_why tidies by text alone, asking the system only
 * for the current directory; path_full, path_join and path_make_dirs go through it. dir_prefixes
 * lists the directories on the way from the top down, which path_make_dirs creates where missing
 * and path_dir_usable only examines. path_dir_usable does no tidying, so its caller must pass an
 * absolute path.
 */
#include "sys/path.h"

#include "sys/error.h"
#include "sys/file.h"
#include "sys/host.h"

#include <cstring>
#include <string>
#include <vector>

int path_full(char* dest, const char* path) {
    return path_full_why(dest, path) == 0 ? 0 : -1;
}

int path_full_why(char* dest, const char* path) {
    std::string work(path != nullptr ? path : "");
    for (char& c : work)
        if (c == '\\') c = '/';
    if (work.empty()) work.push_back('.');
    if (work[0] != '/') {
        std::string cwd;
        // The return value alone tells of the refusal, so the last_error set by sys_current_dir is
        // put back.
        int saved = last_error;
        if (sys_current_dir(cwd) != 0) {
            last_error = uint16_t(saved);
            return PATH_INVALID;
        }
        work = cwd + "/" + work;
    }
    // Noted before the split, which drops empty parts: "/a//b/../c/" leaves "a" and "c", and the
    // slash added back gives "/a/c/".
    bool trailing = work.back() == '/';

    std::vector<std::string> parts;
    for (size_t pos = 0; pos < work.size();) {
        size_t end = work.find('/', pos);
        if (end == std::string::npos) end = work.size();
        std::string part = work.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // Resolved in the text, without following symbolic links: "/a/link/.." is "/a" wherever
        // the link points.
        if (part == "..") {
            if (parts.empty()) return PATH_INVALID;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }

    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    if (result.empty() || trailing) result += "/";
    if (result.size() > PATH_MAX_CHARS) return PATH_TOO_LONG;
    // The only write to dest, made from a copy, so path may lie in dest and a refusal leaves it
    // unchanged.
    std::memcpy(dest, result.c_str(), result.size() + 1);
    return 0;
}

char* path_split(char* dest, const char* path) {
    size_t len = strnlen(path, PATH_MAX_CHARS);
    std::memmove(dest, path, len);
    dest[len] = '\0';
    char* slash = std::strrchr(dest, '/');
    if (slash == nullptr) return dest;
    // The extra NUL after the root slash moves the name up one byte, so the text needs len + 2
    // bytes: "/abc" becomes "/", NUL, "abc", NUL.
    if (slash == dest && len + 2 <= PATH_BUF_SIZE) {
        // Keep the root as the directory part: "/" then the name.
        std::memmove(dest + 2, dest + 1, len);
        dest[1] = '\0';
        return dest + 2;
    }
    *slash = '\0';
    return slash + 1;
}

char* path_join(char* dest, const char* dir, const char* name) {
    std::string joined(dir, strnlen(dir, PATH_MAX_CHARS));
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
    joined += name;
    if (joined.size() > PATH_MAX_CHARS) {
        dest[0] = '\0';
        return dest;
    }
    // A refusal left dest untouched, and the length check above ensures that the raw text fits
    // with its NUL.
    if (path_full(dest, joined.c_str()) != 0) std::memcpy(dest, joined.c_str(), joined.size() + 1);
    return dest;
}

void path_end_slash(char* path) {
    size_t len = std::strlen(path);
    // At 258 characters the slash and the NUL just fill the 260 bytes.
    if (len == 0 || len >= PATH_MAX_CHARS) return;
    if (path[len - 1] == '/' || path[len - 1] == '\\') return;
    path[len] = '/';
    path[len + 1] = '\0';
}

void path_strip_slash(char* path) {
    size_t len = std::strlen(path);
    if (len > 1 && path[len - 1] == '/') path[len - 1] = '\0';
}

void path_strip_slash(std::string& path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
}

namespace {

// The directories an absolute path passes through, from the one below the
// root down to the path itself ("/a/b/" gives "/a" and "/a/b").
std::vector<std::string> dir_prefixes(const char* full) {
    std::string whole(full);
    path_strip_slash(whole);
    std::vector<std::string> prefixes;
    // Starting behind the root slash gives "/" no prefixes: nothing to create, and usable.
    for (size_t pos = 1; pos < whole.size();) {
        size_t end = whole.find('/', pos);
        if (end == std::string::npos) end = whole.size();
        prefixes.push_back(whole.substr(0, end));
        pos = end + 1;
    }
    return prefixes;
}

} // namespace

int path_make_dirs(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    char full[PATH_BUF_SIZE];
    if (path_full(full, path) != 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
    int made = 0;
    for (const std::string& prefix : dir_prefixes(full)) {
        FindData entry;
        if (file_stat(prefix.c_str(), entry) == 0) {
            if ((entry.attributes & ATTR_DIRECTORY) == 0) return sys_fail(SYS_ERR_PATH_NOT_FOUND);
            continue;
        }
        if (dir_make(prefix.c_str()) != 0) {
            // Another program (a mailer) may have made it a moment ago.
            uint16_t error = last_error;
            if (error == SYS_ERR_FILE_EXISTS && file_stat(prefix.c_str(), entry) == 0 &&
                (entry.attributes & ATTR_DIRECTORY) != 0)
                continue;
            // The second file_stat may have changed last_error; the caller gets the reason
            // dir_make gave.
            last_error = error;
            return -1;
        }
        ++made;
    }
    return made;
}

int path_dir_usable(const char* full) {
    std::string parent = "/";
    for (const std::string& prefix : dir_prefixes(full)) {
        FindData entry;
        // Only the first missing directory matters, as later ones would go inside it: for "/a/b/c"
        // with just "/a" present, "/a" is asked.
        if (file_stat(prefix.c_str(), entry) != 0)
            return dir_can_create_in(parent.c_str()) == 0 ? DIR_USABLE : DIR_CANNOT_CREATE;
        if ((entry.attributes & ATTR_DIRECTORY) == 0) return DIR_NOT_A_DIRECTORY;
        parent = prefix;
    }
    return DIR_USABLE;
}
