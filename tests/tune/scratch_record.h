#pragma once

#include "src/tune/change_record.h"
#include "tests/common/temp_dir.h"

#include <string>
#include <vector>

// The daemon's change record, open in a scratch directory for the object's life, so that a test that stops early
// leaves it open for none of the tests after it.
class ScratchRecord
{
public:
    ScratchRecord() { ok = ChangeRecord::GetInstance().Open(Path()); }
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

    TempDir dir;
    bool ok = false;
};
