// Finding MIB modules in the MIB folders by the name they declare.
//
// A module is found by its name whatever its file is called. Folders are
// searched in order, and the first that has the module wins; within a
// folder the files named like the module (any case, with or without an
// extension) are tried first, then the head of every file is read (once). The head (the module name and the
// IMPORTS clause) is read by a small scanner of our own, so that modules can be loaded in dependency order.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::mib {

struct ModuleImport {
    std::string module;
    int line = 0;  // of the module name after FROM
};

struct ModuleHeader {
    std::string name;
    std::vector<ModuleImport> imports;
};

// Reads the module name and the modules imported from from the head of a
// MIB text; nullopt when the text does not start a MIB module.
std::optional<ModuleHeader> scan_module_header(std::string_view text);

// The same, for a file; reads only as much of the file as the head needs.
std::optional<ModuleHeader> read_module_header(const std::string &path);

struct ModuleFile {
    std::string path;
    ModuleHeader header;
};

class ModuleFiles {
public:
    explicit ModuleFiles(std::vector<std::string> folders);

    // The file that declares this module, earlier folders first; null when
    // no folder has one.
    const ModuleFile *find(const std::string &name);
    // Adds a file named directly (a path in the module list); null when it
    // holds no module. A module found this way takes precedence.
    const ModuleFile *add_file(const std::string &path);
    // Every module of every folder, in folder order, then by file name.
    std::vector<const ModuleFile *> all();

private:
    struct Folder {
        std::string path;
        std::vector<std::string> files;  // sorted names
        bool scanned = false;            // every file's head read
        std::map<std::string, const ModuleFile *> declared;
    };
    const ModuleFile *read(const std::string &path);
    void scan(Folder &folder);

    std::vector<Folder> folders_;
    std::map<std::string, std::unique_ptr<ModuleFile>> by_path_;      // null: not a module
    std::map<std::string, const ModuleFile *, std::less<>> by_name_;  // null: in no folder
};

}  // namespace kestrum::mib
