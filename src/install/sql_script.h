// The SQL script runner: splits a script into statements and directives and runs them through
// a transaction of the MySQL connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zb {

class TSQLTransaction;

// One step of a script run.
struct ScriptStep {
  enum class Kind {
    kExecute,       // send text to the server as one query
    kCommit,        // commit, then start a new transaction
    kCommitRetain,  // commit and keep the transaction going
    kFail,          // stop the run with the error text
  };
  Kind kind;
  std::string text;
  bool operator==(const ScriptStep&) const = default;
};

// The steps a run of script takes, in order; a kFail step, when there is one, is the last.
// Scanning and the directives (SET TERM, the defines and the conditional sections) need no
// server, so the whole run is known before anything is sent.
std::vector<ScriptStep> PlanScript(std::string_view script);

class TSQLScript {
 public:
  void SetTransaction(TSQLTransaction* transaction) { transaction_ = transaction; }
  TSQLTransaction* Transaction() const { return transaction_; }

  void SetScript(std::vector<std::string> lines) { script_ = std::move(lines); }
  const std::vector<std::string>& Script() const { return script_; }

  // Runs the script: statements go to the server one by one through the transaction,
  // connecting first when needed. Nothing is committed unless the script says so. The first
  // failure throws; what ran before it stays done.
  void Execute();

 private:
  TSQLTransaction* transaction_ = nullptr;
  std::vector<std::string> script_;
};

}  // namespace zb
