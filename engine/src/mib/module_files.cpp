/*
 * Lists each folder once at construction, then answers lookups by reading file heads on demand.
 * scan() tokenizes a head, read_module_header() feeds it growing prefixes of a file, and
 * ModuleFiles::read() keeps the outcome per path, a failure included. Lookups by name and the full
 * listing both go through that cache, which owns the entries and drops none, so returned pointers
 * live as long as the object. The first answer for a name stays until add_file() replaces it, so
 * directly named files must be added before the lookups that should see them. Lookups change the
 * maps without a lock.
 */
#include "mib/module_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "mib/asn1_lexer.h"

namespace kestrum::mib {

namespace {

enum class ScanResult { complete, not_a_module, need_more };

bool is_module_name(std::string_view word) {
    return !word.empty() && std::isupper(static_cast<unsigned char>(word[0])) != 0;
}

// Reads the head; need_more when the text ran out before the head ended
// (and the text may go on).
ScanResult scan(std::string_view text, bool complete_text, ModuleHeader &header) {
    Lexer lexer(text);
    Token token;
    auto next = [&]() { return lexer.next(token); };
    // Before BEGIN, the end of a whole text means there is no module. After BEGIN it still counts
    // as one, with the imports collected so far.
    const ScanResult out_of_text = complete_text ? ScanResult::not_a_module : ScanResult::need_more;

    if (!next()) return out_of_text;
    if (!is_module_name(token.text)) return ScanResult::not_a_module;
    header.name = std::string(token.text);
    // read_module_header() passes the same header again with a longer text, and each scan starts
    // over, so imports from the shorter pass would otherwise appear twice.
    header.imports.clear();
    if (!next()) return out_of_text;
    if (token.text == "{") {  // an OID after the module name
        // One brace is already consumed, so the loop ends at its partner even when the OID holds
        // nested braces.
        int depth = 1;
        while (depth > 0) {
            if (!next()) return out_of_text;
            if (token.text == "{") ++depth;
            if (token.text == "}") --depth;
        }
        if (!next()) return out_of_text;
    }
    if (token.text != "DEFINITIONS") return ScanResult::not_a_module;
    // Tag defaults and the like may stand before "::=".
    for (int guard = 0;; ++guard) {
        if (!next()) return out_of_text;
        if (token.text == "::=") break;
        // Up to nine other tokens may precede "::=". The tenth ends the attempt, so a text that
        // merely resembles a module is not searched to its end.
        if (guard > 8) return ScanResult::not_a_module;
    }
    if (!next()) return out_of_text;
    if (token.text != "BEGIN") return ScanResult::not_a_module;

    // The head ends with the IMPORTS clause, or with the first definition
    // when there is none.
    if (!next()) return complete_text ? ScanResult::complete : ScanResult::need_more;
    if (token.text == "EXPORTS") {
        do {
            if (!next()) return complete_text ? ScanResult::complete : ScanResult::need_more;
        } while (token.text != ";");
        if (!next()) return complete_text ? ScanResult::complete : ScanResult::need_more;
    }
    if (token.text != "IMPORTS") return ScanResult::complete;
    for (;;) {
        if (!next()) return complete_text ? ScanResult::complete : ScanResult::need_more;
        if (token.text == ";") return ScanResult::complete;
        // Imported symbols are passed over and only the word after FROM counts: "IMPORTS a, b FROM
        // X-MIB c FROM Y-MIB;" gives X-MIB and Y-MIB. A module named twice is listed twice.
        if (token.text == "FROM") {
            if (!next()) return complete_text ? ScanResult::complete : ScanResult::need_more;
            if (is_module_name(token.text)) header.imports.push_back({std::string(token.text), token.line});
        }
    }
}

// A file whose name, without its extension, is the module's name (any case).
bool named_like(std::string_view file, std::string_view module) {
    auto same = [](std::string_view a, std::string_view b) {
        // The size test comes first because this form of std::equal reads as many characters from
        // b as a has.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    if (same(file, module)) return true;
    // Only the last extension is dropped: "IF-MIB.txt" matches IF-MIB, while "IF-MIB.v2.txt" is
    // compared as "IF-MIB.v2".
    size_t dot = file.rfind('.');
    return dot != std::string_view::npos && same(file.substr(0, dot), module);
}

// A folder that cannot be opened gives an empty list, just like an empty folder.
std::vector<std::string> list_files(const std::string &folder) {
    std::vector<std::string> files;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        bool regular = entry->d_type == DT_REG || entry->d_type == DT_LNK;
        // Some file systems report no type, and a link reports itself, so stat() looks at the
        // target. Broken links and links to folders drop out here.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info {};
            std::string path = folder + "/" + entry->d_name;
            regular = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        }
        if (regular) files.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir() promises no order. Sorting makes the choice between two files that declare the
    // same module repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::optional<ModuleHeader> scan_module_header(std::string_view text) {
    ModuleHeader header;
    if (scan(text, true, header) != ScanResult::complete) return std::nullopt;
    return header;
}

std::optional<ModuleHeader> read_module_header(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Heads are short: read a little, and more only while the head goes on.
    constexpr size_t kFirstRead = 8192;
    // The limit is tested after a scan, so the sizes tried are 8, 32, 128 and 512 KiB, then 2 and
    // 8 MiB. A head still unfinished at the last size counts as no module.
    constexpr size_t kMostRead = size_t{4} << 20;
    std::string text;
    bool at_end = false;
    ModuleHeader header;
    ScanResult result = ScanResult::need_more;
    size_t want = kFirstRead;
    while (result == ScanResult::need_more) {
        while (!at_end && text.size() < want) {
            size_t old = text.size();
            text.resize(want);
            ssize_t got = ::read(fd, text.data() + old, want - old);
            if (got < 0 && errno == EINTR) {
                text.resize(old);
                continue;
            }
            // A read error is treated like the end of the file. Shrinking the text back keeps the
            // zero bytes added by resize() away from the scanner.
            if (got <= 0) {
                text.resize(old);
                at_end = true;
                break;
            }
            text.resize(old + static_cast<size_t>(got));
        }
        // Once at_end is set, scan() cannot return need_more, so the outer loop ends.
        result = scan(text, at_end, header);
        if (result == ScanResult::need_more) {
            if (want >= kMostRead) break;
            want *= 4;
        }
    }
    close(fd);
    if (result != ScanResult::complete) return std::nullopt;
    return header;
}

ModuleFiles::ModuleFiles(std::vector<std::string> folders) {
    for (std::string &path : folders) {
        if (path.empty()) continue;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        Folder folder;
        // The listing needs the path, so it comes before the move below empties it.
        folder.files = list_files(path);
        folder.path = std::move(path);
        folders_.push_back(std::move(folder));
    }
}

const ModuleFile *ModuleFiles::read(const std::string &path) {
    auto found = by_path_.find(path);
    if (found != by_path_.end()) return found->second.get();
    std::unique_ptr<ModuleFile> file;
    if (auto header = read_module_header(path)) {
        file = std::make_unique<ModuleFile>();
        file->path = path;
        file->header = std::move(*header);
    }
    // A null entry is stored as well, so a file without a module is not opened again, nor is a
    // later change to it noticed.
    return by_path_.emplace(path, std::move(file)).first->second.get();
}

const ModuleFile *ModuleFiles::find(const std::string &name) {
    auto known = by_name_.find(name);
    if (known != by_name_.end()) return known->second;
    // Folder by folder, so that an earlier folder always wins: the files
    // named like the module first, then every file of the folder.
    const ModuleFile *found = nullptr;
    for (Folder &folder : folders_) {
        for (const std::string &file : folder.files) {
            if (!named_like(file, name)) continue;
            const ModuleFile *module = read(folder.path + "/" + file);
            // The file name is only a hint in any case; the declared name must match exactly.
            if (module != nullptr && module->header.name == name) {
                found = module;
                break;
            }
        }
        if (found == nullptr) {
            scan(folder);
            auto declared = folder.declared.find(name);
            if (declared != folder.declared.end()) found = declared->second;
        }
        if (found != nullptr) break;
    }
    by_name_.emplace(name, found);  // a miss is remembered too
    return found;
}

const ModuleFile *ModuleFiles::add_file(const std::string &path) {
    const ModuleFile *module = read(path);
    // Assignment replaces an earlier answer, even a remembered miss; of two added files with one
    // name, the later wins.
    if (module != nullptr) by_name_[module->header.name] = module;
    return module;
}

void ModuleFiles::scan(Folder &folder) {
    if (folder.scanned) return;
    folder.scanned = true;
    for (const std::string &file : folder.files) {
        const ModuleFile *module = read(folder.path + "/" + file);
        // try_emplace keeps the first file in name order when several declare the same module.
        if (module != nullptr) folder.declared.try_emplace(module->header.name, module);
    }
}

std::vector<const ModuleFile *> ModuleFiles::all() {
    std::vector<const ModuleFile *> modules;
    // The views point into headers owned by by_path_, which stay in place while more files are
    // read.
    std::set<std::string_view> taken;
    for (Folder &folder : folders_) {
        scan(folder);
        for (const std::string &file : folder.files) {
            const ModuleFile *module = read(folder.path + "/" + file);
            if (module == nullptr || !taken.insert(module->header.name).second) continue;
            // A module named in the list by its file takes precedence.
            auto chosen = by_name_.find(module->header.name);
            modules.push_back(chosen != by_name_.end() && chosen->second != nullptr ? chosen->second
                                                                                    : module);
        }
    }
    return modules;
}

}  // namespace kestrum::mib
