// Code scanner, the installation's folders (see skip_folders.h).
//
// A scanner's user-code cache starts with every Python file of the site
// folders and of the interpreter's library: some 30,000 files in a few
// hundred folders, which take a single thread about 0.3-0.5 s to list. They
// are listed once per process, by a few threads that share the folders
// still to be read, and the listing starts when the scanner's package is
// imported: it runs beside the rest of that import (which takes longer), so
// the first scanner usually finds it done.
//
// The interpreter's __pycache__ folders (some two in five of the folders,
// holding compiled files only) are passed over, and so is a site folder of
// another installation inside a walked folder: in a virtual environment the interpreter's library folder holds the
// base installation's site-packages, often the larger part of the walk,
// whose files this interpreter cannot import (it is not on sys.path). A
// Python file in either that runs anyway is still library code: is_user_code
// finds it under its skip path by the prefix test and caches that answer.
#include "engine/implementations/scanner/code_scanner_support/skip_folders.h"

#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "host/records.h"
#include "kernels/parallel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zq::code_scanner {

namespace {

namespace fs = std::filesystem;

// The matches of Path(root).glob("**/*.py") for each of `roots`, as text and
// sorted: every entry whose name ends in ".py", in every folder reached from
// the root without following a symbolic link to a folder, hidden ones
// included; a folder that cannot be read is passed over. Each root is
// absolute and normalised, as Path.absolute() gives it, so each match is its
// absolute path. Walked without the interpreter (pathlib's own walk of the
// site folders takes seconds); no Python object is touched.
class FolderWalk {
  public:
    // `passed_over`: folders not entered (see the top of this file).
    explicit FolderWalk(const std::vector<std::string> &roots, std::vector<std::string> passed_over = {})
        : found(roots.size()), passed(std::move(passed_over)) {
        for (size_t i = 0; i < roots.size(); ++i) folders.push_back({roots[i], i});
    }

    // Empty lists if the walk ran out of memory.
    std::vector<std::vector<std::string>> run() {
        size_t helpers = std::min<size_t>(7, kernels::thread_limit() - 1);
        std::vector<std::thread> threads;
        try {
            for (size_t i = 0; i < helpers; ++i) threads.emplace_back([this] { work(); });
        } catch (const std::exception &) {
            // no thread to spare: fewer (or none) help this one
        }
        work();
        for (std::thread &thread : threads) thread.join();
        if (failed) return std::vector<std::vector<std::string>>(found.size());
        for (std::vector<std::string> &files : found) std::sort(files.begin(), files.end());
        return std::move(found);
    }

  private:
    struct Folder {
        std::string path;
        size_t root;
    };

    void work() {
        std::vector<std::pair<size_t, std::string>> matches;
        std::vector<Folder> inner;
        try {
            for (;;) {
                Folder folder;
                {
                    std::unique_lock<std::mutex> held(lock);
                    changed.wait(held, [this] { return !folders.empty() || reading == 0 || failed; });
                    if (folders.empty() || failed) break;
                    folder = std::move(folders.back());
                    folders.pop_back();
                    ++reading;
                }
                read(folder, matches, inner, passed);
                {
                    std::lock_guard<std::mutex> held(lock);
                    for (Folder &next : inner) folders.push_back(std::move(next));
                    --reading;
                }
                inner.clear();
                changed.notify_all();
            }
            std::lock_guard<std::mutex> held(lock);
            for (auto &match : matches) found[match.first].push_back(std::move(match.second));
        } catch (const std::exception &) {
            std::lock_guard<std::mutex> held(lock);
            failed = true;
        }
        changed.notify_all();
    }

    // One folder's entries, read with readdir: the entry's type comes with
    // its name on the usual file systems (lstat where it does not), so a
    // folder of files costs one system call per few hundred entries and no
    // path object is made (std::filesystem's entries made the listing's
    // threads run four times the instructions, splitting and joining paths).
    static void read(const Folder &folder, std::vector<std::pair<size_t, std::string>> &matches,
                     std::vector<Folder> &inner, const std::vector<std::string> &passed) {
        DIR *entries = opendir(folder.path.c_str());
        if (!entries) return;  // unreadable or gone: passed over
        std::string path = folder.path;
        if (path.empty() || path.back() != '/') path.push_back('/');
        const size_t stem = path.size();
        while (const dirent *entry = readdir(entries)) {
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            path.resize(stem);
            path.append(name);
            size_t length = path.size() - stem;
            if (length >= 3 && path.compare(path.size() - 3, 3, ".py") == 0) matches.emplace_back(folder.root, path);
            bool directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat facts;
                directory = lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
            }
            if (directory && std::strcmp(name, "__pycache__") != 0 &&
                std::find(passed.begin(), passed.end(), path) == passed.end())
                inner.push_back({path, folder.root});
        }
        closedir(entries);
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Folder> folders;  // still to be read
    size_t reading = 0;           // folders being read, whose inner folders are still to come
    bool failed = false;
    std::vector<std::vector<std::string>> found;
    const std::vector<std::string> passed;
};

// Whether a walk of `outer` meets every file of `inner`: `inner` lies in it
// through folders none of which is a symbolic link.
bool walked_within(const std::string &inner, const std::string &outer) {
    if (inner == outer || !under_path(inner, outer)) return false;
    std::error_code error;
    for (fs::path folder = fs::path(inner); folder.string().size() > outer.size(); folder = folder.parent_path())
        if (fs::is_symlink(folder, error) || error) return false;
    return true;
}

// The folders to walk for `roots`: each once, none that lies in another.
std::vector<std::string> walk_roots(const std::vector<std::string> &roots) {
    std::vector<std::string> kept;
    for (const std::string &root : roots) {
        bool covered = std::find(kept.begin(), kept.end(), root) != kept.end();
        for (const std::string &other : roots) covered = covered || walked_within(root, other);
        if (!covered) kept.push_back(root);
    }
    return kept;
}

std::string absolute_text(nb::handle path) {
    return nb::cast<std::string>(text_of(imp("pathlib.Path")(path).attr("absolute")()));
}

// The folders to walk for the paths `paths`, made absolute as Path.absolute() makes them.
std::vector<std::string> roots_of(nb::handle paths) {
    std::vector<std::string> roots;
    for (nb::handle path : paths) roots.push_back(absolute_text(path));
    return walk_roots(roots);
}

// The site folders of another installation directly inside the walked
// folders: a "site-packages" or "dist-packages" folder that is neither one of
// `paths` nor on sys.path (see the top of this file).
std::vector<std::string> passed_over(nb::handle paths, const std::vector<std::string> &roots) {
    std::vector<std::string> given, importable, passed;
    for (nb::handle path : paths) given.push_back(absolute_text(path));
    for (nb::handle entry : imp("sys").attr("path"))
        if (nb::isinstance<nb::str>(entry) && nb::len(entry) > 0) importable.push_back(absolute_text(entry));
    auto listed = [](const std::vector<std::string> &list, const std::string &path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    for (const std::string &root : roots)
        for (const char *name : {"site-packages", "dist-packages"}) {
            std::string folder = root + (root.empty() || root.back() != '/' ? "/" : "") + name;
            if (!listed(given, folder) && !listed(importable, folder)) passed.push_back(folder);
        }
    return passed;
}

// The listing begun at import: read by the thread that lists, and by the
// first scanner's construction, which waits for it. Never freed: the
// listing thread may still run when the interpreter ends. A child process
// made by fork while it ran does not use it (its thread is not in the child,
// and its lock may be held there); the child lists for itself.
struct EarlyListing {
    std::vector<std::string> roots, passed, keys;  // keys: walk_key of each root
    pid_t process = 0;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::vector<std::optional<std::vector<std::string>>> files;  // by root; taken once
};
EarlyListing *early_listing = nullptr;  // guarded by the GIL

// The files of the walk `key` (of walk_key) as the early listing found them,
// waited for (without the GIL); nothing when it did not make that walk,
// failed, or was taken.
std::optional<std::vector<std::string>> take_early(const std::string &key) {
    EarlyListing *listing = early_listing;
    if (!listing || listing->process != getpid()) return std::nullopt;
    auto found = std::find(listing->keys.begin(), listing->keys.end(), key);
    if (found == listing->keys.end()) return std::nullopt;
    std::optional<std::vector<std::string>> files;
    nb::gil_scoped_release released;
    std::unique_lock<std::mutex> held(listing->lock);
    listing->finished.wait(held, [listing] { return listing->done; });
    size_t index = (size_t)(found - listing->keys.begin());
    if (index < listing->files.size()) files.swap(listing->files[index]);
    return files;
}

// The Python files of each skip folder, by folder (a dictionary of the
// cache's entries), listed once per process and kept: a file installed later
// is not listed, which changes no answer of is_user_code (it lies in a skip
// path). Never freed: the interpreter may end before static objects do.
std::unordered_map<std::string, nb::object> &walked_folders() {
    static auto *walked = new std::unordered_map<std::string, nb::object>();
    return *walked;
}

// The key of a walk of `root` that passes over `passed`: the root, then
// each passed-over folder inside it, apart.
std::string walk_key(const std::string &root, const std::vector<std::string> &passed) {
    std::string key = root;
    for (const std::string &folder : passed)
        if (under_path(folder, root)) key.append(1, '\0').append(folder);
    return key;
}

// Lists the folders not listed yet: from the early listing where it has
// them, else walked now. Gives the keys of walked_folders for `roots`.
std::vector<std::string> walk_folders(const std::vector<std::string> &roots, const std::vector<std::string> &passed) {
    std::vector<std::string> keys, missing, missing_keys;
    for (const std::string &root : roots) {
        keys.push_back(walk_key(root, passed));
        if (!walked_folders().count(keys.back()) &&
            std::find(missing_keys.begin(), missing_keys.end(), keys.back()) == missing_keys.end()) {
            missing.push_back(root);
            missing_keys.push_back(keys.back());
        }
    }
    std::vector<std::vector<std::string>> files(missing.size());
    std::vector<std::string> to_walk;
    std::vector<size_t> walked_index;
    for (size_t i = 0; i < missing.size(); ++i) {
        std::optional<std::vector<std::string>> listed = take_early(missing_keys[i]);
        if (listed) {
            files[i] = std::move(*listed);
        } else {
            to_walk.push_back(missing[i]);
            walked_index.push_back(i);
        }
    }
    if (!to_walk.empty()) {
        std::vector<std::vector<std::string>> walked;
        {
            nb::gil_scoped_release released;
            walked = FolderWalk(to_walk, passed).run();
        }
        for (size_t i = 0; i < walked_index.size(); ++i) files[walked_index[i]] = std::move(walked[i]);
    }
    for (size_t i = 0; i < missing.size(); ++i) {
        nb::dict entries;
        // file names are decoded as the interpreter decodes them (os.fsdecode)
        for (const std::string &file : files[i])
            entries[checked(PyUnicode_DecodeFSDefaultAndSize(file.c_str(), (Py_ssize_t)file.size()))] = nb::bool_(false);
        walked_folders().emplace(missing_keys[i], entries);
    }
    return keys;
}

// The entries of the walked folders `keys` (of walk_key), merged in their order, then
// the frozen modules' pseudo files, kept by that order for the process: a
// scanner's cache starts as a copy, which the interpreter makes at the cost
// of a memory copy where adding the entries of each folder one by one (and
// growing the table for the last few) takes milliseconds. Never freed, as
// walked_folders.
nb::object merged_folders(const std::vector<std::string> &keys) {
    static auto *merged = new std::unordered_map<std::string, nb::object>();
    std::string key;
    for (const std::string &root : keys) key.append(root).append(2, '\0');
    auto found = merged->find(key);
    if (found != merged->end()) return found->second;
    nb::dict entries;
    for (const std::string &root : keys) entries.attr("update")(walked_folders().at(root));
    for (const char *frozen : {"<frozen importlib._bootstrap>", "<frozen importlib._bootstrap_external>",
                               "<frozen zipimport>", "<frozen abc>"})
        entries[frozen] = nb::bool_(false);
    merged->emplace(key, entries);
    return std::move(entries);
}

}  // namespace

// The installation's folders: the site folders and the interpreter's own
// paths, read once per process (sysconfig expands its path templates on
// each call, a millisecond per scanner); each scanner gets its own set.
nb::set module_paths_to_skip() {
    static PyObject *installed = nullptr;  // a frozenset, never freed
    if (!installed) {
        nb::set paths;
        for (nb::handle path : imp("site.getsitepackages")()) paths.add(path);
        paths.add(imp("site.getusersitepackages")());
        for (nb::handle name : imp("sysconfig.get_path_names")()) paths.add(imp("sysconfig.get_path")(name));
        installed = checked(PyFrozenSet_New(paths.ptr())).release().ptr();
    }
    return nb::steal<nb::set>(checked(PySet_New(installed)).release());
}

void fill_user_code_cache(nb::handle cache, nb::handle paths) {
    std::vector<std::string> roots = roots_of(paths);
    cache.attr("update")(merged_folders(walk_folders(roots, passed_over(paths, roots))));
}

void list_skip_folders_early() {
    if (early_listing) return;
    std::vector<std::string> roots, passed;
    try {
        nb::set paths = module_paths_to_skip();
        roots = roots_of(paths);
        passed = passed_over(paths, roots);
    } catch (nb::python_error &error) {
        error.discard_as_unraisable("while listing the installation's folders");
        return;
    }
    auto *listing = new EarlyListing();
    listing->roots = std::move(roots);
    listing->passed = std::move(passed);
    for (const std::string &root : listing->roots) listing->keys.push_back(walk_key(root, listing->passed));
    listing->process = getpid();
    try {
        std::thread([listing] {
            std::vector<std::vector<std::string>> files;
            bool listed = true;
            try {
                files = FolderWalk(listing->roots, listing->passed).run();
            } catch (const std::exception &) {
                listed = false;  // out of memory: the scanner walks for itself
            }
            std::lock_guard<std::mutex> held(listing->lock);
            if (listed)
                for (std::vector<std::string> &root_files : files) listing->files.emplace_back(std::move(root_files));
            listing->done = true;
            listing->finished.notify_all();
        }).detach();
    } catch (const std::exception &) {
        delete listing;  // no thread to spare: the first scanner walks for itself
        return;
    }
    early_listing = listing;
}

}  // namespace zq::code_scanner
