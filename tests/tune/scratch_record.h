#pragma once

#include "src/tune/change_record.h"
#include "tests/common/temp_dir.h"

#include <optional>
#include <string>
#include <vector>

// The daemon's change record, open for the object's life, so that a test that stops early leaves it open for none
// of the tests after it: in a scratch directory of its own, or in one that outlives the object (a small disk's).
class ScratchRecord
{
public:
    ScratchRecord() : own(std::in_place), dir(*own) { ok = ChangeRecord::GetInstance().Open(Path()); }
    explicit ScratchRecord(const TempDir& place) : dir(place) { ok = ChangeRecord::GetInstance().Open(Path()); }
    ~ScratchRecord() { ChangeRecord::GetInstance().Close(); }
    ScratchRecord(const ScratchRecord&) = delete;
    ScratchRecord& operator=(const ScratchRecord&) = delete;

    // The record's file.
    std::string Path() const { return dir.path + "/changes"; }

    // The paths recorded now, of one kind.
    std::vector<std::string> Paths(RecordedChange::Kind kind) const
    {
        std::vector<std::string> paths;
        for (const RecordedChange& change : ChangeRecord::GetInstance().Changes()) {
            if (change.kind == kind) {
                paths.push_back(change.path);
            }
        }
        return paths;
    }

    // The change recorded now for a file; an empty one when the file is not recorded.
    static RecordedChange File(const std::string& path)
    {
        for (const RecordedChange& change : ChangeRecord::GetInstance().Changes()) {
            if (change.kind == RecordedChange::FILE && change.path == path) {
                return change;
            }
        }
        return {};
    }

private:
    std::optional<TempDir> own;

public:
    // Where the record is.
    const TempDir& dir;
    bool ok = false;
};
