#include "install/sql_script.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "database/mysql_connection.h"
#include "install/text_lines.h"
#include "platform/errors.h"

namespace zb {
namespace {

constexpr size_t kMaxNesting = 255;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// White space only: unlike TrimBlanks (the INI and number rule, which drops every control
// character), other control characters stay part of what the server receives.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Words joined by single blanks, so that "SET  TERM" and "SET\nTERM" read as "SET TERM".
std::string CollapseBlanks(std::string_view text) {
  std::string result;
  bool blank = false;
  for (char c : Trim(text)) {
    if (IsBlank(c)) {
      blank = true;
      continue;
    }
    if (blank) result += ' ';
    blank = false;
    result += c;
  }
  return result;
}

// One statement as scanned: the text to send (comments kept) and the same text with its
// comments blanked out, which decides whether it is empty or a directive.
struct Statement {
  std::string_view text;
  std::string code;
};

class Scanner {
 public:
  explicit Scanner(std::string_view script) : script_(script) {}

  bool AtEnd() const { return pos_ >= script_.size(); }
  void SetTerminator(std::string terminator) {
    terminator_ = std::move(terminator);
    next_terminator_ = 0;
    searched_from_ = std::string_view::npos;
  }

  // The text up to the next terminator outside comments and quotes, or up to the end.
  Statement Next() {
    const size_t start = pos_, n = script_.size();
    Statement statement;
    size_t end = n;
    while (pos_ < n) {
      if (pos_ == NextTerminator()) {
        end = pos_;
        pos_ += terminator_.size();
        break;
      }
      if (script_.compare(pos_, 2, "/*") == 0) {
        size_t close = script_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? n : close + 2;
        statement.code += ' ';
      } else if (script_.compare(pos_, 2, "--") == 0) {
        pos_ = std::min(script_.find('\n', pos_), n);
        statement.code += ' ';
      } else if (script_[pos_] == '\'' || script_[pos_] == '"') {
        size_t quote_end = QuoteEnd(pos_);
        statement.code.append(script_.substr(pos_, quote_end - pos_));
        pos_ = quote_end;
      } else {
        statement.code += script_[pos_++];
      }
    }
    statement.text = Trim(script_.substr(start, end - start));
    return statement;
  }

 private:
  // Where the terminator next occurs at or after pos_ (npos: nowhere). The search is done
  // again only once pos_ has passed the occurrence found, so a long terminator costs its
  // length per occurrence, not per character scanned.
  size_t NextTerminator() {
    if (searched_from_ == std::string_view::npos || pos_ < searched_from_ ||
        (next_terminator_ != std::string_view::npos && pos_ > next_terminator_)) {
      searched_from_ = pos_;
      auto found = std::search(script_.begin() + pos_, script_.end(),
                               std::boyer_moore_searcher(terminator_.begin(), terminator_.end()));
      next_terminator_ = found == script_.end() ? std::string_view::npos
                                                : static_cast<size_t>(found - script_.begin());
    }
    return next_terminator_;
  }

  // The position after the quote that closes the one at open, or the end of the script. A
  // backslash escapes the next character, as in MySQL's own string syntax (dumps write
  // 'it\'s').
  size_t QuoteEnd(size_t open) const {
    const char quote = script_[open];
    for (size_t i = open + 1; i < script_.size(); ++i) {
      if (script_[i] == '\\') {
        ++i;
      } else if (script_[i] == quote) {
        return i + 1;
      }
    }
    return script_.size();
  }

  std::string_view script_;
  size_t pos_ = 0;
  std::string terminator_ = ";";
  size_t next_terminator_ = 0;
  size_t searched_from_ = std::string_view::npos;  // npos: not searched yet
};

enum class Directive {
  kNone,
  kSetTerm,
  kCommitWork,
  kCommitRetain,
  kCommit,
  kIfdef,
  kIfndef,
  kElse,
  kEndif,
  kDefine,
  kUndef,
  kUndefine
};

struct DirectiveName {
  const char* name;
  Directive directive;
};

// In the order they are tried: the first that matches counts.
constexpr DirectiveName kDirectives[] = {
    {"SET TERM", Directive::kSetTerm},
    {"COMMIT WORK", Directive::kCommitWork},
    {"COMMIT RETAIN", Directive::kCommitRetain},
    {"COMMIT", Directive::kCommit},
    {"#IFDEF", Directive::kIfdef},
    {"#IFNDEF", Directive::kIfndef},
    {"#ELSE", Directive::kElse},
    {"#ENDIF", Directive::kEndif},
    {"#DEFINE", Directive::kDefine},
    {"#UNDEF", Directive::kUndef},
    {"#UNDEFINE", Directive::kUndefine},
};

// The directive that code begins with (followed by a blank or the end), and its argument.
Directive FindDirective(const std::string& code, std::string* argument) {
  std::string words = CollapseBlanks(code);
  std::string upper = Upper(words);
  for (const DirectiveName& d : kDirectives) {
    std::string_view name = d.name;
    if (upper.starts_with(name) && (upper.size() == name.size() || upper[name.size()] == ' ')) {
      *argument = std::string(Trim(std::string_view(words).substr(name.size())));
      return d.directive;
    }
  }
  return Directive::kNone;
}

}  // namespace

std::vector<ScriptStep> PlanScript(std::string_view script) {
  using Kind = ScriptStep::Kind;
  std::vector<ScriptStep> steps;
  std::set<std::string> defined;  // upper-cased names
  struct Section {
    bool outer_active;
    bool condition;
  };
  std::vector<Section> sections;
  auto active = [&] {
    return sections.empty() || (sections.back().outer_active && sections.back().condition);
  };
  auto fail = [&](std::string message) {
    steps.push_back({Kind::kFail, std::move(message)});
    return steps;
  };

  Scanner scanner(script);
  while (!scanner.AtEnd()) {
    Statement statement = scanner.Next();
    if (Trim(statement.code).empty()) continue;
    std::string argument;
    const Directive directive = FindDirective(statement.code, &argument);
    switch (directive) {
      case Directive::kSetTerm:
        // Also inside a skipped section: the terminator decides where the section ends.
        if (argument.empty()) return fail("SET TERM without a terminator");
        scanner.SetTerminator(argument);
        break;
      case Directive::kIfdef:
      case Directive::kIfndef: {
        if (sections.size() >= kMaxNesting) return fail("#IFDEF nesting limit reached");
        bool is_defined = defined.contains(Upper(argument));
        sections.push_back({active(), (directive == Directive::kIfdef) == is_defined});
        break;
      }
      case Directive::kElse:
        if (sections.empty()) return fail("#ELSE without #IFDEF");
        sections.back().condition = !sections.back().condition;
        break;
      case Directive::kEndif:
        if (sections.empty()) return fail("#ENDIF without #IFDEF");
        sections.pop_back();
        break;
      case Directive::kDefine:
        if (active()) defined.insert(Upper(argument));
        break;
      case Directive::kUndef:
      case Directive::kUndefine:
        if (active()) defined.erase(Upper(argument));
        break;
      case Directive::kCommit:
      case Directive::kCommitWork:
        if (active()) steps.push_back({Kind::kCommit, {}});
        break;
      case Directive::kCommitRetain:
        if (active()) steps.push_back({Kind::kCommitRetain, {}});
        break;
      case Directive::kNone:
        if (active()) steps.push_back({Kind::kExecute, std::string(statement.text)});
        break;
    }
  }
  return steps;
}

void TSQLScript::Execute() {
  if (!transaction_ || !transaction_->DataBase) throw Error("The script has no transaction");
  for (const ScriptStep& step : PlanScript(JoinLines(script_))) {
    switch (step.kind) {
      case ScriptStep::Kind::kExecute:
        // Connects when closed and starts the transaction when it is not active.
        transaction_->DataBase->ExecuteDirect(step.text);
        break;
      case ScriptStep::Kind::kCommit:
        transaction_->Commit();
        transaction_->StartTransaction();
        break;
      case ScriptStep::Kind::kCommitRetain:
        transaction_->CommitRetaining();
        break;
      case ScriptStep::Kind::kFail:
        throw Error(step.text);
    }
  }
}

}  // namespace zb
