/*
 * Loads the planned files through libsmi in plan order, then walks the loaded modules and writes
 * their nodes as records to a wire::Writer. Each load and each walk is announced by a record
 * flushed beforehand, so the receiver can tell what was in progress if the process dies. For each
 * node the walker translates libsmi's codes into KESTRUM ones, and the source text is consulted
 * where libsmi has merged two types. libsmi's state, current_run and injected_crash belong to the
 * whole process, so runs must not overlap, and release_reader_state() may come only when libsmi's
 * data is no longer in use.
 */
#include "mib/smi_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/mib.h"
#include "kestrum/mib_info.h"
#include "mib/asn1_lexer.h"

// smi.h names a parameter "class", which C++ reserves.
#define class smi_class_
#include <smi.h>
#undef class

namespace kestrum::mib {

namespace {

// ---- the MIB source, for what libsmi does not tell ----

// libsmi resolves both INTEGER and Integer32 to its built-in Integer32, but
// they are different MIB types to us (3 and 16). The word after SYNTAX (or
// after "::=" in a type assignment) in the source says which one was meant.
class SourceFiles {
public:
    // The first word after keyword, from the start of the given line on.
    std::string_view word_after(const char *path, int line, std::string_view keyword) {
        // Lines count from 1. A missing path, a line outside the file and an absent keyword all
        // give an empty word, which callers must accept as "not known".
        if (path == nullptr || line <= 0) return {};
        const File *file = load(path);
        if (file == nullptr || static_cast<size_t>(line) > file->line_starts.size()) return {};
        std::string_view text(file->text);
        Lexer lexer(text.substr(file->line_starts[static_cast<size_t>(line) - 1]));
        Token token;
        // The token limit keeps a definition that lacks the keyword from dragging the search
        // through the rest of a large file. The search does not stop at the end of the definition.
        for (int guard = 0; guard < 4096 && lexer.next(token); ++guard) {
            if (token.text == keyword) return lexer.next(token) ? token.text : std::string_view{};
        }
        return {};
    }

private:
    struct File {
        std::string text;
        std::vector<size_t> line_starts;
    };

    // Reads a file whole on first use and keeps it with the offset of each line, since many
    // definitions of one module ask about the same file.
    const File *load(const char *path) {
        auto found = files_.find(path);
        if (found != files_.end()) return found->second.get();
        std::unique_ptr<File> file;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            file = std::make_unique<File>();
            char chunk[65536];
            for (;;) {
                ssize_t got = ::read(fd, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                // A read error ends the text like the end of the file does, and what was read so
                // far is used.
                if (got <= 0) break;
                file->text.append(chunk, static_cast<size_t>(got));
            }
            close(fd);
            // Line n starts at line_starts[n - 1]: "a\nbc\n" gives 0, 2 and 5. The last offset may
            // equal the text's size, where substr() still works and yields an empty text.
            file->line_starts.push_back(0);
            for (size_t i = 0; i < file->text.size(); ++i) {
                if (file->text[i] == '\n') file->line_starts.push_back(i + 1);
            }
        }
        // A file that could not be opened is stored as null, so it is tried only once.
        return files_.emplace(path, std::move(file)).first->second.get();
    }

    std::unordered_map<std::string, std::unique_ptr<File>> files_;
};

// ---- SYNTAX to MIB type code ----

bool is_builtin(SmiType *type) {
    SmiModule *module = smiGetTypeModule(type);
    return module == nullptr || module->name == nullptr || module->name[0] == '\0';
}

// Application types count only when they come from an SMI module; a type that another module
// happens to call "Counter" must not be taken for one.
bool from_smi_module(SmiType *type) {
    SmiModule *module = smiGetTypeModule(type);
    if (module == nullptr || module->name == nullptr) return false;
    std::string_view name(module->name);
    return name == "SNMPv2-SMI" || name == "RFC1155-SMI" || name == "RFC1065-SMI" || name == "RFC1442-SMI";
}

// The SMI's application types, by name, and UInteger32 from wherever it
// comes (it is a textual convention of the modules that use it).
int named_type_code(SmiType *type) {
    // A restriction written in place has no name. NONE tells syntax_code() to go on to the parent
    // type.
    if (type->name == nullptr) return KESTRUM_MIB_TYPE_NONE;
    std::string_view name(type->name);
    if (name == "UInteger32") return KESTRUM_MIB_TYPE_UINTEGER;
    if (!from_smi_module(type)) return KESTRUM_MIB_TYPE_NONE;
    if (name == "Counter32" || name == "Counter") return KESTRUM_MIB_TYPE_COUNTER;
    if (name == "Gauge32" || name == "Gauge") return KESTRUM_MIB_TYPE_GAUGE;
    if (name == "TimeTicks") return KESTRUM_MIB_TYPE_TIMETICKS;
    if (name == "IpAddress") return KESTRUM_MIB_TYPE_IPADDR;
    if (name == "NetworkAddress") return KESTRUM_MIB_TYPE_NETADDR;
    if (name == "Opaque") return KESTRUM_MIB_TYPE_OPAQUE;
    if (name == "Counter64") return KESTRUM_MIB_TYPE_COUNTER64;
    if (name == "Unsigned32") return KESTRUM_MIB_TYPE_UNSIGNED32;
    if (name == "Integer32") return KESTRUM_MIB_TYPE_INTEGER32;
    return KESTRUM_MIB_TYPE_NONE;
}

// This is coarser than the type's name: a Gauge32 or TimeTicks would come out as Unsigned32 here.
// named_type_code() therefore has to see each type of the chain first.
int basetype_code(SmiBasetype basetype) {
    switch (basetype) {
        case SMI_BASETYPE_INTEGER32:
        case SMI_BASETYPE_ENUM:
            return KESTRUM_MIB_TYPE_INTEGER;
        case SMI_BASETYPE_OCTETSTRING:
            return KESTRUM_MIB_TYPE_OCTETSTR;
        case SMI_BASETYPE_OBJECTIDENTIFIER:
            return KESTRUM_MIB_TYPE_OBJID;
        case SMI_BASETYPE_UNSIGNED32:
            return KESTRUM_MIB_TYPE_UNSIGNED32;
        case SMI_BASETYPE_UNSIGNED64:
            return KESTRUM_MIB_TYPE_COUNTER64;
        case SMI_BASETYPE_BITS:
            return KESTRUM_MIB_TYPE_BITSTRING;
        default:
            return KESTRUM_MIB_TYPE_NONE;
    }
}

const char *module_path(SmiModule *module) { return module != nullptr ? module->path : nullptr; }

// INTEGER or Integer32: decided by the definition that names the base type,
// the last one in the chain before libsmi's built-in.
int integer_code(SmiNode *node, SmiType *last_defined, SourceFiles &sources) {
    std::string_view word;
    // With no definition in between, the object itself names the base type, so its own SYNTAX
    // clause is read.
    if (last_defined == nullptr) {
        word = sources.word_after(module_path(smiGetNodeModule(node)), smiGetNodeLine(node), "SYNTAX");
    } else {
        const char *path = module_path(smiGetTypeModule(last_defined));
        int line = smiGetTypeLine(last_defined);
        // A plain assignment has its type right after "::=", as in "Foo ::= INTEGER". In a textual
        // convention that word would be TEXTUAL-CONVENTION, so its SYNTAX clause is read instead.
        word =
            sources.word_after(path, line, last_defined->decl == SMI_DECL_TYPEASSIGNMENT ? "::=" : "SYNTAX");
    }
    // Anything but the exact word Integer32, an empty word included, gives INTEGER.
    return word == "Integer32" ? KESTRUM_MIB_TYPE_INTEGER32 : KESTRUM_MIB_TYPE_INTEGER;
}

// Climbs from the object's type towards the base, and the first type that decides wins. For a
// textual convention over SNMPv2-SMI's Gauge32, the convention's own name decides nothing, then
// the parent gives GAUGE before the base type is reached.
int syntax_code(SmiNode *node, SourceFiles &sources) {
    SmiType *last_defined = nullptr;
    for (SmiType *type = smiGetNodeType(node); type != nullptr; type = smiGetParentType(type)) {
        if (is_builtin(type)) {
            std::string_view name(type->name != nullptr ? type->name : "");
            if (name == "Integer32") return integer_code(node, last_defined, sources);
            if (name == "Enumeration") return KESTRUM_MIB_TYPE_INTEGER;
            return basetype_code(type->basetype);
        }
        int code = named_type_code(type);
        if (code != KESTRUM_MIB_TYPE_NONE) return code;
        // Set only after the type failed to decide, so at the built-in it names the definition
        // just above it, the one integer_code() must look up.
        last_defined = type;
    }
    // Reached when the chain ends without a built-in or a known name; the base type of the
    // object's own type then has to do.
    SmiType *type = smiGetNodeType(node);
    return type != nullptr ? basetype_code(type->basetype) : KESTRUM_MIB_TYPE_NONE;
}

// Only notifications, scalars and columns carry a type. Tables, rows and plain nodes give NONE.
int type_code(SmiNode *node, SourceFiles &sources) {
    if (node->nodekind == SMI_NODEKIND_NOTIFICATION) {
        return node->decl == SMI_DECL_TRAPTYPE ? KESTRUM_MIB_TYPE_TRAPTYPE : KESTRUM_MIB_TYPE_NOTIFTYPE;
    }
    if (node->nodekind == SMI_NODEKIND_SCALAR || node->nodekind == SMI_NODEKIND_COLUMN) {
        return syntax_code(node, sources);
    }
    return KESTRUM_MIB_TYPE_NONE;
}

int access_code(SmiNode *node) {
    switch (node->access) {
        case SMI_ACCESS_NOT_ACCESSIBLE:
            return KESTRUM_MIB_ACCESS_NOT_ACCESSIBLE;
        case SMI_ACCESS_NOTIFY:
            return KESTRUM_MIB_ACCESS_NOTIFY;
        case SMI_ACCESS_READ_ONLY:
            return KESTRUM_MIB_ACCESS_READ_ONLY;
        case SMI_ACCESS_READ_WRITE: {
            // libsmi folds read-create into read-write and marks the row.
            if (node->nodekind == SMI_NODEKIND_COLUMN) {
                SmiNode *row = smiGetParentNode(node);
                // Without a row marked for creation the column stays read-write.
                if (row != nullptr && row->create) return KESTRUM_MIB_ACCESS_READ_CREATE;
            }
            return KESTRUM_MIB_ACCESS_READ_WRITE;
        }
        default:
            return KESTRUM_MIB_ACCESS_NONE;
    }
}

// ---- what the definition says, for people looking it up ----

// The SYNTAX as written: the type's name (a textual convention or an SMI
// type, also under a size or range restriction written in place), else the
// word of its base type.
std::string_view syntax_name(SmiNode *node) {
    SmiType *type = smiGetNodeType(node);
    if (type == nullptr) return {};
    // Unnamed types are stepped over: for "DisplayString (SIZE (0..255))" the object's type has no
    // name and its parent supplies "DisplayString". The view points into libsmi's memory, so it
    // must be used before smiExit().
    for (SmiType *named = type; named != nullptr && !is_builtin(named); named = smiGetParentType(named)) {
        if (named->name != nullptr && named->name[0] != '\0') return named->name;
    }
    switch (type->basetype) {
        case SMI_BASETYPE_INTEGER32:
        case SMI_BASETYPE_ENUM:
            return "INTEGER";
        case SMI_BASETYPE_OCTETSTRING:
            return "OCTET STRING";
        case SMI_BASETYPE_OBJECTIDENTIFIER:
            return "OBJECT IDENTIFIER";
        case SMI_BASETYPE_BITS:
            return "BITS";
        case SMI_BASETYPE_UNSIGNED32:
            return "Unsigned32";
        case SMI_BASETYPE_UNSIGNED64:
            return "Counter64";
        default:
            return {};
    }
}

// libsmi's node kinds are bit flags, while definition() sends the kind as one byte, so they are
// translated rather than passed on.
int kind_code(SmiNode *node) {
    switch (node->nodekind) {
        case SMI_NODEKIND_NODE:
            return KESTRUM_MIB_KIND_NODE;
        case SMI_NODEKIND_SCALAR:
            return KESTRUM_MIB_KIND_SCALAR;
        case SMI_NODEKIND_TABLE:
            return KESTRUM_MIB_KIND_TABLE;
        case SMI_NODEKIND_ROW:
            return KESTRUM_MIB_KIND_ROW;
        case SMI_NODEKIND_COLUMN:
            return KESTRUM_MIB_KIND_COLUMN;
        case SMI_NODEKIND_NOTIFICATION:
            return KESTRUM_MIB_KIND_NOTIFICATION;
        case SMI_NODEKIND_GROUP:
            return KESTRUM_MIB_KIND_GROUP;
        case SMI_NODEKIND_COMPLIANCE:
            return KESTRUM_MIB_KIND_COMPLIANCE;
        case SMI_NODEKIND_CAPABILITIES:
            return KESTRUM_MIB_KIND_CAPABILITIES;
        default:
            return KESTRUM_MIB_KIND_UNKNOWN;
    }
}

int status_code(SmiNode *node) {
    switch (node->status) {
        case SMI_STATUS_CURRENT:
            return KESTRUM_MIB_STATUS_CURRENT;
        case SMI_STATUS_DEPRECATED:
            return KESTRUM_MIB_STATUS_DEPRECATED;
        case SMI_STATUS_MANDATORY:
            return KESTRUM_MIB_STATUS_MANDATORY;
        case SMI_STATUS_OPTIONAL:
            return KESTRUM_MIB_STATUS_OPTIONAL;
        case SMI_STATUS_OBSOLETE:
            return KESTRUM_MIB_STATUS_OBSOLETE;
        default:
            return KESTRUM_MIB_STATUS_NONE;
    }
}

// ---- the run ----

std::optional<InjectedCrash> injected_crash;

// The phase must match as well as the module, so a test can choose between dying while loading and
// dying while walking. SIGKILL cannot be caught, so nothing buffered is written and no cleanup
// runs.
void crash_if_injected(const std::string &module, bool reading_definitions) {
    if (injected_crash && injected_crash->module == module &&
        injected_crash->while_reading_definitions == reading_definitions) {
        raise(SIGKILL);
    }
}

// libsmi's error handler gets no pointer of ours, so the current run has to be reachable from a
// global. Both pointers are borrowed from the caller of read_modules().
struct Run {
    wire::Writer *out = nullptr;
    const std::function<void()> *flush = nullptr;
};
Run current_run;

// Called by libsmi in the middle of its work. It writes a complete record of its own, which is why
// smiLoadModule() is called with no record open. The flush gets the message out even if libsmi
// crashes right after it. Outside a run, messages are dropped.
void on_smi_error(char *path, int line, int severity, char *message, char *tag) {
    if (current_run.out == nullptr) return;
    wire::Writer &out = *current_run.out;
    out.begin(wire::kError);
    out.str(path != nullptr ? path : "");
    out.i32(line);
    out.i32(severity);
    out.str(tag != nullptr ? tag : "");
    out.str(message != nullptr ? message : "");
    out.end();
    (*current_run.flush)();
}

// One walker serves the whole run, so the enum list numbers it hands out are unique across modules
// and not just within one.
class ModuleWalker {
public:
    ModuleWalker(wire::Writer &out, SourceFiles &sources) : out_(out), sources_(sources) {}

    // A node without an OID ends the walk of this module only, while one that is too long or
    // unnamed is just stepped over. read_modules() reports the module as walked in either case.
    void walk(SmiModule *module) {
        for (SmiNode *node = smiGetFirstNode(module, SMI_NODEKIND_ANY); node != nullptr;
             node = smiGetNextNode(node, SMI_NODEKIND_ANY)) {
            // After a parse error libsmi may hand out nodes without an OID;
            // going on from one of them crashes it.
            if (node->oid == nullptr || node->oidlen == 0) break;
            if (node->oidlen > KESTRUM_MAX_OID_LEN) continue;              // no OID of ours is that long
            if (node->name == nullptr || node->name[0] == '\0') continue;  // an arc named only by its number
            definition(node);
        }
    }

private:
    void definition(SmiNode *node) {
        // The object's own hint and units come first, then those of the nearest type that has
        // them. A hint on a textual convention thus reaches objects that use it, unless something
        // closer overrides it.
        const char *hint = node->format;
        const char *units = node->units;
        SmiType *enum_owner = nullptr;
        for (SmiType *type = smiGetNodeType(node); type != nullptr; type = smiGetParentType(type)) {
            if (hint == nullptr && type->format != nullptr) hint = type->format;
            if (units == nullptr && type->units != nullptr) units = type->units;
            // The nearest type with named numbers owns the list. Objects that share that type then
            // share one list instead of sending copies.
            if (enum_owner == nullptr &&
                (type->basetype == SMI_BASETYPE_ENUM || type->basetype == SMI_BASETYPE_BITS) &&
                smiGetFirstNamedNumber(type) != nullptr) {
                enum_owner = type;
            }
        }
        // enum_list() may write a record of its own, so it has to run before the definition's
        // record is begun. This also puts the list ahead of the first definition that refers to
        // it. -1 stands for no list.
        int32_t enums = enum_owner != nullptr ? enum_list(enum_owner) : -1;
        int type = type_code(node, sources_);

        // Every field is written even when it has no value, with an empty string or a NONE code,
        // because the receiver knows the fields by their order.
        out_.begin(wire::kDefinition);
        out_.oid(node->oid, node->oidlen);
        out_.str(node->name);
        out_.u8(static_cast<uint8_t>(type));
        out_.u8(static_cast<uint8_t>(access_code(node)));
        out_.i32(enums);
        out_.str(hint != nullptr ? hint : "");
        out_.str(units != nullptr ? units : "");
        out_.str(syntax_name(node));
        out_.u8(static_cast<uint8_t>(kind_code(node)));
        out_.u8(static_cast<uint8_t>(status_code(node)));
        indexes(node);
        out_.end();
    }

    // A row's INDEX objects, or the row it AUGMENTS (whose index it shares).
    void indexes(SmiNode *node) {
        SmiNode *augmented = nullptr;
        index_labels_.clear();
        if (node->nodekind == SMI_NODEKIND_ROW) {
            if (node->indexkind == SMI_INDEX_AUGMENT || node->indexkind == SMI_INDEX_SPARSE) {
                augmented = smiGetRelatedNode(node);
                // Only a row with an INDEX of its own takes over as the source of the elements and
                // of the IMPLIED flag below. ifXEntry, which augments ifEntry, is written as 0,
                // "ifEntry", 1, "ifIndex".
                if (augmented != nullptr && augmented->indexkind == SMI_INDEX_INDEX) node = augmented;
            }
            for (SmiElement *e = smiGetFirstElement(node); e != nullptr; e = smiGetNextElement(e)) {
                SmiNode *index = smiGetElementNode(e);
                // Elements without a named node are left out, so the count sent below is taken
                // from the collected labels.
                if (index != nullptr && index->name != nullptr) index_labels_.push_back(index->name);
            }
        }
        // Nodes that are not rows write 0, an empty name and a count of 0, which keeps the
        // record's shape the same for all kinds.
        out_.u8(node->nodekind == SMI_NODEKIND_ROW && node->implied ? 1 : 0);
        out_.str(augmented != nullptr && augmented->name != nullptr ? augmented->name : "");
        out_.u32(static_cast<uint32_t>(index_labels_.size()));
        for (const char *label : index_labels_) out_.str(label);
    }

    // Named numbers are sent once per type and shared by its objects.
    int32_t enum_list(SmiType *type) {
        auto found = enum_ids_.find(type);
        if (found != enum_ids_.end()) return found->second;
        // The size before the insertion is the next free number: 0, then 1, then 2.
        auto id = static_cast<int32_t>(enum_ids_.size());
        enum_ids_.emplace(type, id);
        // The count precedes the items in the record, so the list is gone through twice.
        uint32_t count = 0;
        for (SmiNamedNumber *n = smiGetFirstNamedNumber(type); n != nullptr; n = smiGetNextNamedNumber(n))
            ++count;
        out_.begin(wire::kEnumList);
        out_.u32(static_cast<uint32_t>(id));
        out_.u32(count);
        for (SmiNamedNumber *n = smiGetFirstNamedNumber(type); n != nullptr; n = smiGetNextNamedNumber(n)) {
            // The value is a union, and its base type says which member was filled in.
            int32_t value = n->value.basetype == SMI_BASETYPE_UNSIGNED32
                                ? static_cast<int32_t>(n->value.value.unsigned32)
                                : static_cast<int32_t>(n->value.value.integer32);
            out_.i32(value);
            out_.str(n->name != nullptr ? n->name : "");
        }
        out_.end();
        return id;
    }

    wire::Writer &out_;
    SourceFiles &sources_;
    // The keys are libsmi's own pointers, which identify a type only until smiExit().
    std::unordered_map<SmiType *, int32_t> enum_ids_;
    std::vector<const char *> index_labels_;
};

}  // namespace

void read_modules(const ReadPlan &plan, wire::Writer &out, const std::function<void()> &flush) {
    current_run = {&out, &flush};
    smiInit(nullptr);  // no tag: libsmi then reads no configuration file (which may preload modules)
    // smiInit() puts libsmi's defaults in place, so the handler, level, flags and path are set
    // after it. The handler must be there before the first load to catch parse errors.
    smiSetErrorHandler(on_smi_error);
    smiSetErrorLevel(2);
    smiSetFlags(smiGetFlags() | SMI_FLAG_ERRORS | SMI_FLAG_NODESCR);
    smiSetPath("");  // the plan names every file; libsmi is to look for none

    // Runs parallel to the plan. An empty name means that the load failed, and the second loop
    // skips that entry.
    std::vector<std::string> loaded(plan.entries.size());
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        out.begin(wire::kLoading);
        out.u32(static_cast<uint32_t>(i));
        out.end();
        // The announcement must leave the process before libsmi touches the file; if libsmi
        // crashes, the last kLoading record names the entry.
        flush();
        crash_if_injected(plan.entries[i].module, false);
        char *name = smiLoadModule(plan.entries[i].path.c_str());
        if (name != nullptr) loaded[i] = name;
        // Written for failed loads too, with an empty name. It is not flushed here but goes out
        // with the next flush.
        out.begin(wire::kLoaded);
        out.u32(static_cast<uint32_t>(i));
        out.str(loaded[i]);
        out.end();
    }

    // Walking starts only after the last load, and the source cache and enum numbers are shared by
    // all walks.
    SourceFiles sources;
    ModuleWalker walker(out, sources);
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        // A module in skip_walk is still loaded, since others may import from it, but its
        // definitions are not sent.
        if (loaded[i].empty() || plan.skip_walk.count(loaded[i]) != 0) continue;
        SmiModule *module = smiGetModule(loaded[i].c_str());
        if (module == nullptr) continue;
        out.begin(wire::kWalking);
        out.str(loaded[i]);
        out.u8(module->language == SMI_LANGUAGE_SMIV2 ? 1 : 0);
        out.end();
        flush();
        // This phase compares the name libsmi reported, while the loading phase uses the name in
        // the plan.
        crash_if_injected(loaded[i], true);
        walker.walk(module);
        out.begin(wire::kWalked);
        out.str(loaded[i]);
        out.end();
    }
    // Marks a run that reached its end; a stream without it was cut short.
    out.begin(wire::kEnd);
    out.end();
    flush();
    // The writer and the flush function belong to the caller and may be gone after the return.
    // Clearing the pointers makes on_smi_error() drop any later message.
    current_run = {};
}

// read_modules() leaves libsmi's data in memory; this frees it, and every SmiNode, SmiType or name
// taken from it becomes invalid.
void release_reader_state() { smiExit(); }

// The setting stays for later runs until it is replaced; an empty optional turns it off.
void inject_reader_crash_for_tests(std::optional<InjectedCrash> crash) { injected_crash = std::move(crash); }

}  // namespace kestrum::mib
