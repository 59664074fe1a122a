#pragma once
// The file-backed settings store that stands in for the registry.
//
// One JSON file per product: user scope $XDG_CONFIG_HOME/Velmora/<product>.json
// (default ~/.config), machine scope /etc/xdg/Velmora/<product>.json. When
// ZORVIK_CONFIG_DIR is set, the user folder is $ZORVIK_CONFIG_DIR/user and the
// machine folder $ZORVIK_CONFIG_DIR/machine (tests point it at a temporary folder).
//
// File layout: the root object is the product's key; every key object holds
// "values" (name -> typed value) and "keys" (name -> key object). A value keeps
// its type: {"dword": 0..4294967295}, {"text": "..."} or {"binary": "<hex>"};
// a text that is not UTF-8 keeps its bytes as {"text-bytes": "<hex>"}, and a
// name that is not UTF-8 is stored as Latin-1 converted to UTF-8.
// Names compare case-insensitively (ASCII), as registry names do; the stored
// spelling is the one first written.
//
// Saving is atomic: a temporary file in the same folder, fsync, rename over the
// file, fsync of the folder; a save that would write what the file holds
// already writes nothing. A file that does not parse, or nests deeper than the
// store's key trees can (64 key levels), is renamed aside with a timestamp
// (<file>.damaged-YYYYMMDD-HHMMSS) and the store starts empty; a file that
// parses but holds malformed entries is read with those entries dropped (they
// are never written back), and its original is kept under the same kind of
// name before the first save replaces it. Damaged contents are kept once: when
// a copy with the same bytes exists, no second one is made. A file that exists
// but cannot be read is never replaced: the store is read-only for the run.
// Nothing is lost silently: every such event is reported on stderr (problems
// that repeat, such as a save that cannot be written, once per run).
//
// Not thread-safe: one thread at a time uses a SettingsFile.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

enum class SettingsValueType { Dword, Text, Binary };

struct SettingsValue {
    SettingsValueType type = SettingsValueType::Dword;
    uint32_t dword = 0;
    std::string text; ///< Text values (any length).
    std::vector<uint8_t> bytes; ///< Binary values.

    static SettingsValue fromDword(uint32_t v);
    static SettingsValue fromText(std::string v);
    static SettingsValue fromBinary(std::vector<uint8_t> v);
};

/// A key path below the product's root key, one name per level.
using SettingsKeyPath = std::vector<std::string>;

/// Splits "Product\Sub\Key" at backslashes (and slashes) into names; empty names are dropped.
std::vector<std::string> splitSettingsKeyName(const std::string& keyName);

/// The folders of the two scopes (see the top of this file).
std::string userSettingsFolder();
std::string machineSettingsFolder();

/// A product name made safe as a file name: characters other than letters,
/// digits, space, '.', '-' and '_' become '_'; "", "." and ".." become "_".
std::string settingsFileName(const std::string& product);

class SettingsFile {
public:
    /// Loads the file at `path` (a missing file is an empty store). With
    /// `forWriting`, writes are allowed when the file (or the folder that will
    /// hold it) can be written; otherwise the store is read-only, which
    /// `reportReadOnly` says once on stderr. A file that exists but cannot be
    /// read gives an empty read-only store (reported once) and is left alone.
    static std::unique_ptr<SettingsFile> open(
        const std::string& path, bool forWriting, bool reportReadOnly = false);

    ~SettingsFile();
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::string& path() const { return path_; }
    bool writable() const { return writable_; }
    /// True when the file existed on disk when it was opened (or has been saved since).
    bool existsOnDisk() const { return existsOnDisk_; }
    /// True when the file on disk is no longer the one this store last read or wrote.
    bool changedOnDisk() const;
    /// True inside beginBatch/endBatch.
    bool inBatch() const { return batchDepth_ > 0; }

    bool keyExists(const SettingsKeyPath& key) const;
    /// Creates the key (and its parents). A new key in a file that exists is saved
    /// with the next change (or when the store closes); in a file that does not
    /// exist yet it is saved at once. False when read-only, the
    /// path is deeper than the store holds, or the save failed.
    bool createKey(const SettingsKeyPath& key);

    /// The value, or empty when it is absent or malformed.
    std::optional<SettingsValue> readValue(const SettingsKeyPath& key, const std::string& name) const;
    /// Writes the value (creating the key) and saves. False when read-only or the save failed;
    /// then the file on disk is unchanged.
    bool writeValue(const SettingsKeyPath& key, const std::string& name, const SettingsValue& value);
    /// Deletes a value and saves; false when it did not exist, read-only, or the save failed.
    bool deleteValue(const SettingsKeyPath& key, const std::string& name);
    /// Deletes a key with everything beneath it and saves; false when it did not exist,
    /// read-only, or the save failed. An empty path is refused.
    bool deleteKeyTree(const SettingsKeyPath& key);

    /// Writes the whole store atomically. False (and the old file kept) on failure.
    bool save();

    /// Between beginBatch and endBatch the writes above change the store in
    /// memory only and answer true; the outermost endBatch writes the file once
    /// and answers whether that worked (the store keeps the new values either
    /// way). Saving many values this way costs one file write, not one each.
    void beginBatch();
    bool endBatch();

private:
    SettingsFile();
    /// Applies a change and saves it, or leaves it pending inside a batch.
    /// Outside a batch a failed save undoes the change (the change records
    /// what it replaced; the tree is never copied).
    bool applyChange(const std::function<void()>& change);
    bool writeText(const std::string& text);
    int batchDepth_ = 0;
    bool batchPending_ = false;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    bool writable_ = false;
    bool existsOnDisk_ = false;
};

} // namespace oslayer
