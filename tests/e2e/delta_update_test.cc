// Delta updates end to end: two release folders made by the real zembrant-publish (the
// second signed with --previous the first), served on loopback, and the real installer
// with the vendor's key going from the one to the other: patched where its bytes are a
// patch's base, whole otherwise, and whole again whenever a patch fails in any way.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/release_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kBase[] = "/download/linux/";

// Generated structured data, as a program's data files are: records that repeat their
// shape, not their values.
std::string Records(const std::string& kind, size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (uint64_t i = 0; text.size() < bytes; ++i) {
    text += kind + " record " + std::to_string(i) + ": code=" + std::to_string(i * 7919 % 100003) +
            " price=" + std::to_string(i * 31 % 997) + "." + std::to_string(i % 100) +
            " name=\"item-" + std::to_string(i * 104729 % 65536) + "\"\n";
  }
  text.resize(bytes);
  return text;
}

// text changed in count places spread over it, each piece bytes long.
std::string Changed(std::string text, int count, size_t bytes) {
  for (int i = 0; i < count; ++i) {
    const size_t at = (text.size() - bytes) / count * i + 1234;
    for (size_t j = 0; j < bytes; ++j)
      text[at + j] = static_cast<char>('A' + (i * 7 + j * 13) % 26);
  }
  return text;
}

bool FilesEqual(const fs::path& a, const fs::path& b) {
  return RunProgram({"cmp", "-s", a.string(), b.string()}).status == 0;
}

// Sets key in section of an INI text, whose line must be there.
std::string WithValue(const std::string& ini, const std::string& section, const std::string& key,
                      const std::string& value) {
  std::istringstream in(ini);
  std::string line, out, current;
  bool set = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') current = line.substr(1, line.find(']') - 1);
    if (current == section && line.rfind(key + "=", 0) == 0) {
      line = key + "=" + value;
      set = true;
    }
    out += line + "\n";
  }
  EXPECT_TRUE(set) << "[" << section << "] " << key;
  return out;
}

// Two releases: the old one (installed first) and the new one, whose folder is served.
class DeltaUpdateTest : public testing::Test {
 public:
  DeltaUpdateTest() {
    MakeMinisignKeyPair(keys_.Path("key.pub"), keys_.Path("key.key"));
    fs::create_directory(Old());
    fs::create_directory(New());
    server_.ServeFolder(kBase, New());
  }

  std::string Old(const std::string& name = "") const { return site_.Path("old") + Sub(name); }
  std::string New(const std::string& name = "") const { return site_.Path("linux") + Sub(name); }
  static std::string Sub(const std::string& name) { return name.empty() ? "" : "/" + name; }

  std::string PublicLine() const { return PublicKeyLine(keys_.Path("key.pub")); }

  // Signs folder (with --previous for each of previous); what sign printed.
  std::string Sign(const std::string& folder, const std::vector<std::string>& previous = {}) {
    std::vector<std::string> arguments = {"sign", "--key", keys_.Path("key.key")};
    for (const std::string& earlier : previous) {
      arguments.push_back("--previous");
      arguments.push_back(earlier);
    }
    arguments.push_back(folder);
    const ProgramResult signed_ = Publish(arguments);
    EXPECT_EQ(signed_.status, 0) << signed_.errors;
    const ProgramResult checked = Publish({"check", "--public-key", PublicLine(), folder});
    EXPECT_EQ(checked.status, 0) << checked.errors;
    return signed_.output;
  }

  // Signs the new manifest again with minisign itself, after a change by hand.
  void ResignManifest() {
    const std::string comment =
        "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:version_zmb.ini\thashed";
    const ProgramResult signed_ = RunProgram({"minisign", "-S", "-s", keys_.Path("key.key"), "-m",
                                              New("version_zmb.ini"), "-t", comment});
    ASSERT_EQ(signed_.status, 0) << signed_.errors;
  }

  // The installer of the application folder, silent, with the key (or without); its exit
  // status.
  std::optional<int> RunInstaller(bool with_key = true) {
    Process installer(app_.Installer(), {"-x", "1"}, fs::temp_directory_path(),
                      {{"DISPLAY", ""},
                       {"ZEMBRANT_SERVER", server_.Url()},
                       {"ZEMBRANT_PUBLIC_KEY", with_key ? PublicLine() : ""}});
    std::optional<int> status = installer.WaitExit(seconds(170));
    stdout_ = installer.Stdout();
    stderr_ = installer.Stderr();
    peak_memory_ = installer.PeakResidentBytes();
    return status;
  }

  // Installs the old release into the application folder, served as the new one is.
  void InstallOld() {
    for (const fs::directory_entry& entry : fs::directory_iterator(Old()))
      fs::copy_file(entry.path(), New(entry.path().filename()));
    ASSERT_EQ(RunInstaller(), 0) << stderr_;
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
    requests_before_ = server_.RequestedPaths().size();
  }

  // Requests for name (for a module: the file the installer fetches for it) since the old
  // release was installed.
  int Requests(const std::string& name) const {
    const std::vector<std::string> paths = server_.RequestedPaths();
    return static_cast<int>(
        std::count(paths.begin() + requests_before_, paths.end(), kBase + ServedName(New(), name)));
  }
  // The patch of module that sign wrote into the new folder ("" when none).
  std::string PatchOf(const std::string& module) const {
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) {
      const std::string name = entry.path().filename();
      if (name.rfind(module + ".", 0) == 0 && name.ends_with(".zpatch")) return name;
    }
    return "";
  }

  TempDir keys_, site_;
  TestHttpServer server_;
  AppFolder app_;
  std::string stdout_, stderr_;
  uint64_t peak_memory_ = 0;
  size_t requests_before_ = 0;
};

TEST_F(DeltaUpdateTest, ModulesArePatchedWherePossibleAndFetchedWholeOtherwise) {
  const std::string app = Records("app", 3 << 20), data = Records("data", 1 << 20),
                    edited = Records("edited", 1 << 20), renamed = Records("renamed", 1 << 20);
  FillRelease(
      Old(),
      {{"app", "1", app}, {"data", "1", data}, {"edited", "1", edited}, {"same", "1", renamed}});
  Sign(Old());
  InstallOld();
  // Changed on the client since: its bytes are no patch's base.
  app_.Write("edited", Changed(edited, 1, 10));

  const std::string new_app = Changed(app, 5, 300), new_edited = Changed(edited, 3, 100);
  FillRelease(New(), {{"app", "2", new_app},
                      {"data", "1", data},
                      {"edited", "2", new_edited},
                      {"same", "2", renamed},
                      {"extra", "2", Records("extra", 100000)}});
  const std::string told = Sign(New(), {Old()});
  // A patch for each module that changed, none for bytes that did not, none for a new one.
  const std::string app_patch = PatchOf("app"), edited_patch = PatchOf("edited");
  ASSERT_NE(app_patch, "");
  ASSERT_NE(edited_patch, "");
  EXPECT_EQ(PatchOf("same"), "");
  EXPECT_EQ(PatchOf("extra"), "");
  EXPECT_LT(fs::file_size(New(app_patch)), 20000u);
  EXPECT_NE(told.find(New(app_patch) + ": patch from " + Old("app")), std::string::npos) << told;
  const std::string manifest = ReadFile(New("version_zmb.ini"));
  EXPECT_NE(manifest.find("\n[PATCH]\n"), std::string::npos) << manifest;

  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  EXPECT_NE(stdout_.find("app: updated to 2 (patch, " +
                         std::to_string(fs::file_size(New(app_patch))) + " bytes)\n"),
            std::string::npos)
      << stdout_;
  EXPECT_NE(stdout_.find("edited: updated to 2\n"), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("same: updated to 2\n"), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("extra: installed 2\n"), std::string::npos) << stdout_;
  // On the wire: the patch instead of the module, the whole module where no patch fits.
  EXPECT_EQ(Requests(app_patch), 1);
  EXPECT_EQ(Requests("app"), 0);
  EXPECT_EQ(Requests(edited_patch), 0);
  EXPECT_EQ(Requests("edited"), 1);
  EXPECT_EQ(Requests("data"), 0);
  for (const std::string name : {"app", "data", "edited", "same", "extra"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(app_.Read(name) == ReadFile(New(name)));
    EXPECT_EQ(fs::status(app_ / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
  EXPECT_NE(app_.Read("uupdate.ini").find("app=2\n"), std::string::npos);
  for (const fs::directory_entry& entry : fs::directory_iterator(app_.Path())) {
    EXPECT_EQ(entry.path().string().find("zpatch"), std::string::npos) << entry.path();
    EXPECT_FALSE(entry.path().string().ends_with("_upd")) << entry.path();
  }
}

// check reads the patches the manifest lists as installers do; sign with a previous folder
// that is not there changes nothing.
TEST_F(DeltaUpdateTest, CheckVerifiesListedPatchesAndSignChangesAllOrNothing) {
  const std::string app = Records("app", 1 << 20);
  FillRelease(Old(), {{"app", "1", app}});
  FillRelease(New(), {{"app", "2", Changed(app, 2, 100)}});
  const ProgramResult refused = Publish({"sign", "--key", keys_.Path("key.key"), "--previous",
                                         Old(), "--previous", site_.Path("gone"), New()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.errors.find("Nothing in " + New() + " was changed."), std::string::npos)
      << refused.errors;
  EXPECT_EQ(PatchOf("app"), "");
  EXPECT_FALSE(fs::exists(New("version_zmb.ini.minisig")));

  Sign(New(), {Old()});
  const std::string patch = PatchOf("app");
  ASSERT_NE(patch, "");
  const std::string bytes = ReadFile(New(patch));
  struct Row {
    const char* name;
    std::function<void()> spoil;
    std::string problem;  // what check reports
  };
  const Row rows[] = {
      {"missing", [&] { fs::remove(New(patch)); },
       "the patch \"" + patch + "\" of \"app\" is listed, but the folder has no file of that name"},
      {"changed", [&] { WriteFile(New(patch), bytes + "x"); }, New("version_zmb.ini") + ":"},
      {"a symbolic link",
       [&] {
         WriteFile(site_.Path("elsewhere"), bytes);
         fs::remove(New(patch));
         fs::create_symlink(site_.Path("elsewhere"), New(patch));
       },
       New(patch) + ": a symbolic link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.spoil();
    const ProgramResult checked = Publish({"check", "--public-key", PublicLine(), New()});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.errors.find(row.problem), std::string::npos) << checked.errors;
    fs::remove(New(patch));
    WriteFile(New(patch), bytes);
    EXPECT_EQ(Publish({"check", "--public-key", PublicLine(), New()}).status, 0);
  }
}

// Whatever is wrong with a patch, the module comes whole in the same run; and without a key
// no patch is ever asked for.
TEST_F(DeltaUpdateTest, AFailingPatchGivesWayToTheWholeModule) {
  const std::string app = Records("app", 1 << 20);
  const std::string new_app = Changed(app, 4, 200);
  FillRelease(Old(), {{"app", "1", app}});
  Sign(Old());
  struct Row {
    const char* name;
    std::function<void(const std::string& patch)> spoil;  // given the patch's file name
    int patch_requests = 1;  // the patch is asked for once, unless nothing points to it
    bool with_key = true;
  };
  const auto relist = [this](const std::string& patch) {  // the patch's new size and digest
    std::string manifest = ReadFile(New("version_zmb.ini"));
    const ProgramResult digest = RunProgram({"sha256sum", New(patch)});
    manifest = WithValue(manifest, "SHA256", patch, digest.output.substr(0, 64));
    manifest = WithValue(manifest, "SIZE", patch, std::to_string(fs::file_size(New(patch))));
    WriteFile(New("version_zmb.ini"), manifest);
    ResignManifest();
  };
  const Row rows[] = {
      {"a patch changed after signing",
       [&](const std::string& patch) {
         std::string bytes = ReadFile(New(patch));
         bytes[bytes.size() / 2] ^= 0x20;
         WriteFile(New(patch), bytes);
       }},
      {"a damaged patch, listed as it is",
       [&](const std::string& patch) {
         std::string bytes = ReadFile(New(patch));
         bytes[bytes.size() / 2] ^= 0x20;
         WriteFile(New(patch), bytes);
         relist(patch);
       }},
      {"a patch that makes other bytes",
       [&](const std::string& patch) {
         WriteFile(site_.Path("other"), Changed(app, 2, 50));
         fs::remove(New(patch));
         const ProgramResult made = RunProgram(
             {"zstd", "-q", "--patch-from=" + Old("app"), site_.Path("other"), "-o", New(patch)});
         ASSERT_EQ(made.status, 0) << made.errors;
         relist(patch);
       }},
      {"a patch for bytes no client has",
       [&](const std::string&) {
         WriteFile(New("version_zmb.ini"), WithValue(ReadFile(New("version_zmb.ini")), "PATCH",
                                                     "app", std::string(64, 'a')));
         ResignManifest();
       },
       0},
      {"no key", [](const std::string&) {}, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
    for (const std::string name : {"uupdate.ini", "app", "signed_manifest.ini"})
      fs::remove(app_ / name);
    InstallOld();
    FillRelease(New(), {{"app", "2", new_app}});
    Sign(New(), {Old()});
    const std::string patch = PatchOf("app");
    ASSERT_NE(patch, "");
    row.spoil(patch);

    ASSERT_EQ(RunInstaller(row.with_key), 0) << stderr_;
    EXPECT_NE(stdout_.find("app: updated to 2\n"), std::string::npos) << stdout_;
    EXPECT_TRUE(app_.Read("app") == new_app);
    EXPECT_EQ(Requests("app"), 1);
    EXPECT_EQ(Requests(patch), row.patch_requests);
    for (const fs::directory_entry& entry : fs::directory_iterator(app_.Path()))
      EXPECT_EQ(entry.path().string().find("zpatch"), std::string::npos) << entry.path();
  }
}

// A module's digest is known from the record of the run that put it in place while its file
// still looks as then (size, time, inode): it is not read again. Once its look changed, it
// is read, and bytes that are no patch's base come whole; so do bytes that the record wrongly
// vouches for, once the patch does not make the signed ones.
TEST_F(DeltaUpdateTest, APatchBaseIsKnownFromTheRecordWhileItsFileLooksAsRecorded) {
  const std::string app = Records("app", 1 << 20);
  const std::string new_app = Changed(app, 4, 200);
  FillRelease(Old(), {{"app", "1", app}});
  Sign(Old());
  struct Row {
    const char* name;
    bool look_kept;      // the edited file is given back its recorded time
    int patch_requests;  // the record's digest is a patch's base; the file's is none
  };
  for (const Row& row : {Row{"edited, the recorded look kept", true, 1},
                         Row{"edited, its look changed", false, 0}}) {
    SCOPED_TRACE(row.name);
    for (const fs::directory_entry& entry : fs::directory_iterator(New())) fs::remove(entry.path());
    for (const std::string name : {"uupdate.ini", "app", "signed_manifest.ini"})
      fs::remove(app_ / name);
    InstallOld();
    ASSERT_NE(app_.Read("installed_files.ini").find("\napp="), std::string::npos);
    // Bytes that the new release keeps, changed in place: the size and inode stay.
    const fs::file_time_type recorded_time = fs::last_write_time(app_ / "app");
    {
      std::fstream file(app_ / "app", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(app.size() / 3);
      file << "edited by hand";
    }
    if (row.look_kept) fs::last_write_time(app_ / "app", recorded_time);
    FillRelease(New(), {{"app", "2", new_app}});
    Sign(New(), {Old()});
    const std::string patch = PatchOf("app");
    ASSERT_NE(patch, "");

    ASSERT_EQ(RunInstaller(), 0) << stderr_;
    EXPECT_EQ(stdout_, "app: updated to 2\n");
    EXPECT_TRUE(app_.Read("app") == new_app);
    EXPECT_EQ(Requests(patch), row.patch_requests);
    EXPECT_EQ(Requests("app"), 1);
    for (const fs::directory_entry& entry : fs::directory_iterator(app_.Path())) {
      EXPECT_EQ(entry.path().string().find("zpatch"), std::string::npos) << entry.path();
      EXPECT_FALSE(entry.path().string().ends_with("_upd")) << entry.path();
    }
  }
}

// Patches are fetched with the other transfers: the server answers one module's patch only
// once another's was asked for, which a run fetching one patch after the other never does
// (it would get a 404 after a while and fetch the module whole). A patch whose transfer
// breaks, and whose next try fails too, gives way to its whole module in the same run.
TEST_F(DeltaUpdateTest, PatchesAreFetchedTogetherAndABrokenOneGivesWayToTheWholeModule) {
  const std::vector<std::string> names = {"held", "asked", "broken"};
  std::map<std::string, std::string> old_bytes, new_bytes;
  ReleaseModules old_modules, new_modules;
  for (const std::string& name : names) {
    old_bytes[name] = Records(name, 1 << 20);
    new_bytes[name] = Changed(old_bytes[name], 3, 100);
    old_modules.emplace_back(name, "1", old_bytes[name]);
    new_modules.emplace_back(name, "2", new_bytes[name]);
  }
  FillRelease(Old(), old_modules);
  Sign(Old());
  InstallOld();
  FillRelease(New(), new_modules);
  Sign(New(), {Old()});
  std::map<std::string, std::string> patch;
  for (const std::string& name : names) {
    patch[name] = PatchOf(name);
    ASSERT_NE(patch[name], "") << name;
  }
  server_.AddFaults(kBase + patch["held"],
                    {TestHttpServer::Fault::HeldUntil(kBase + patch["asked"])});
  server_.AddFaults(kBase + patch["broken"],
                    {TestHttpServer::Fault::CutAfter(fs::file_size(New(patch["broken"])) / 2),
                     TestHttpServer::Fault::Status(404)});

  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_EQ(stderr_, "");
  for (const std::string name : {"held", "asked"}) {
    EXPECT_NE(stdout_.find(name + ": updated to 2 (patch, " +
                           std::to_string(fs::file_size(New(patch[name]))) + " bytes)\n"),
              std::string::npos)
        << stdout_;
    EXPECT_EQ(Requests(patch[name]), 1) << name;
    EXPECT_EQ(Requests(name), 0) << name;
  }
  EXPECT_NE(stdout_.find("broken: updated to 2\n"), std::string::npos) << stdout_;
  EXPECT_EQ(Requests(patch["broken"]), 2);
  EXPECT_EQ(Requests("broken"), 1);
  for (const std::string& name : names) EXPECT_TRUE(app_.Read(name) == new_bytes[name]) << name;
  for (const fs::directory_entry& entry : fs::directory_iterator(app_.Path())) {
    EXPECT_EQ(entry.path().string().find("zpatch"), std::string::npos) << entry.path();
    EXPECT_FALSE(entry.path().string().ends_with("_upd")) << entry.path();
  }
}

// Patching maps the old and the new module and hands their pages back as it goes, so the
// installer's memory does not grow with the module (a whole one is checked in memory today).
TEST_F(DeltaUpdateTest, PatchingALargeModuleTakesLittleMemory) {
  constexpr size_t kModule = size_t{128} << 20;
  {
    // Gone before the installer starts: a child's peak counts what it shared with this
    // process until it ran the installer.
    const std::string old_bytes = Records("big", kModule);
    FillRelease(Old(), {{"big", "1", old_bytes}});
    FillRelease(New(), {{"big", "2", Changed(old_bytes, 64, 1000)}});
    // The old release as installed.
    app_.Write("big", old_bytes);
  }
  Sign(New(), {Old()});
  ASSERT_NE(PatchOf("big"), "");
  app_.Write("libmysqlclient.so", "client library");
  app_.Write("uupdate.ini", "[VERSION]\nbig=1\n");

  ASSERT_EQ(RunInstaller(), 0) << stderr_;
  EXPECT_NE(stdout_.find("big: updated to 2 (patch, "), std::string::npos) << stdout_;
  EXPECT_TRUE(FilesEqual(app_ / "big", New("big")));
  EXPECT_LT(peak_memory_, uint64_t{96} << 20) << peak_memory_ << " bytes at most";
}

}  // namespace
}  // namespace zb::test
