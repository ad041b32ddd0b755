// Modules held by a running program: with a key, the verified download of a module that
// cannot be replaced because a program runs it is kept beside it under a name of its own,
// with a note of the signed content it holds, so that the next run that finds the module
// free puts it in place without fetching it again, once the current signed manifest still
// names that content.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"
#include "update/rules/update_files.h"

namespace zb {

// The staged file of module ("<module>.zb-staged") and its note ("<module>.zb-staged-of":
// the SHA-256, the size and the version text, one a line).
std::string StagedFileOf(const std::string& module);
std::string StagedNoteOf(const std::string& module);

// What a staged file holds, as its note says.
struct StagedNote {
  ExpectedContent content;
  std::string version;
};

// The note of module's staged file; nullopt when it is missing or damaged.
std::optional<StagedNote> ReadStagedNote(const std::string& module);

// Keeps temporary, module's complete download (flushed already, holding note.content), as
// module's staged file: the note is written, the file takes the staged name, then the
// folder is flushed, so that a kill or a power loss leaves a staged file with its note, or
// none that a run would use. On failure nothing of the staged file is left (nor, once it
// was renamed, the temporary).
Done StageModule(const std::string& module, const std::string& temporary, const StagedNote& note);

// Whether module's staged file can be put in place as expected, without being read: its
// note names that content and the file (a regular file, never a link) has that size.
[[nodiscard]] bool IsStagedAs(const std::string& module, const ExpectedContent& expected);

// Whether module's staged file holds expected: as IsStagedAs, and its bytes have that
// digest, and it is no larger than max_bytes (the cap a download of it has). One that does
// not is deleted with its note.
[[nodiscard]] bool TakeStagedFile(const std::string& module, const ExpectedContent& expected,
                                  uint64_t max_bytes);

// Deletes module's staged file and its note; what is not there is no error.
void RemoveStagedFile(const std::string& module);

// Deletes the staged files and notes in the working directory that keep does not want; it
// is asked with the name of the file and the module it would stage.
void RemoveStagedFiles(
    const std::function<bool(const std::string& file, const std::string& module)>& keep);

}  // namespace zb
