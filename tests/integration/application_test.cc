// The application object with real windows: the default exception dialog, terminate requests
// during start-up, and the translator applied to windows. Each scenario runs in a child
// process of its own, because a process has one application object and one event loop.
#include "platform/gui/application.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "main/globals.h"
#include "main/main_form.h"
#include "platform/errors.h"
#include "platform/gui/components.h"
#include "platform/gui/form.h"
#include "platform/translator.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// Runs scenario in a child process with the display open; returns the child's exit status.
// Failed expectations in the child make it exit with 1.
int RunInChild(const std::function<int()>& scenario) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    char name[] = "application_tests";
    char* argv[] = {name, nullptr};
    Application.Initialize(1, argv);
    if (!Application.HasDisplay()) _exit(99);
    int status = scenario();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Calls inspect on the first message dialog that opens (of that type, when one is given),
// from inside its own loop.
void WhenDialogOpens(std::function<void(GtkMessageDialog*)> inspect,
                     std::optional<GtkMessageType> type = std::nullopt) {
  struct Watch {
    std::function<void(GtkMessageDialog*)> inspect;
    std::optional<GtkMessageType> type;
  };
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkMessageDialog* dialog = nullptr;
        for (GList* w = windows; w; w = w->next) {
          if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            continue;
          GtkMessageType found;
          g_object_get(w->data, "message-type", &found, nullptr);
          if (!watch->type || *watch->type == found) dialog = GTK_MESSAGE_DIALOG(w->data);
        }
        g_list_free(windows);
        if (!dialog) return TRUE;
        watch->inspect(dialog);
        delete watch;
        return FALSE;
      },
      new Watch{std::move(inspect), type});
}

std::string DialogText(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// The dialog's button captions from left to right, as they appear on the screen.
std::vector<std::string> ButtonLabels(GtkMessageDialog* dialog) {
  std::vector<std::pair<int, std::string>> buttons;
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  for (GList* b = children; b; b = b->next) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(b->data), &allocation);
    buttons.emplace_back(allocation.x, gtk_button_get_label(GTK_BUTTON(b->data)));
  }
  g_list_free(children);
  std::sort(buttons.begin(), buttons.end());
  std::vector<std::string> labels;
  for (auto& [x, label] : buttons) labels.push_back(label);
  return labels;
}

// Delivers a key press to a window as the X server would.
void SendKey(gpointer window, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(nullptr, keyval, &keys, &count) && count > 0)
    event->key.hardware_keycode = keys[0].keycode;
  g_free(keys);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

GtkWidget* ButtonLabelled(GtkMessageDialog* dialog, const std::string& label) {
  GList* buttons =
      gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  GtkWidget* found = nullptr;
  for (GList* b = buttons; b; b = b->next)
    if (label == gtk_button_get_label(GTK_BUTTON(b->data))) found = GTK_WIDGET(b->data);
  g_list_free(buttons);
  return found;
}

const char kLayout[] = R"(<interface><object class="GtkWindow" id="Test">
  <property name="title">Test</property>
  <child><object class="GtkButton" id="button"><property name="label">Close</property>
  <property name="visible">True</property></object></child></object></interface>)";

TEST(ExceptionDialog, ShowsTheMessageAndReturnsToTheLoopOnOkOrEscape) {
  int status = RunInChild([] {
    int dialogs = 0;
    WhenDialogOpens([&](GtkMessageDialog* dialog) {
      ++dialogs;
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "application_tests");
      EXPECT_EQ(DialogText(dialog),
                "Disk full.\n\nPress OK to ignore and risk data corruption.\n"
                "Press Abort to kill the program.");
      EXPECT_EQ(ButtonLabels(dialog), (std::vector<std::string>{"Abort", "OK"}));
      GtkMessageType type;
      g_object_get(dialog, "message-type", &type, nullptr);
      EXPECT_EQ(type, GTK_MESSAGE_ERROR);
      // Enter presses the default button, OK.
      SendKey(dialog, GDK_KEY_Return);
    });
    Application.Guard([] { throw Error("Disk full"); });
    EXPECT_EQ(dialogs, 1);

    WhenDialogOpens([&](GtkMessageDialog* dialog) {
      ++dialogs;
      // A message that ends with a full stop gets no second one.
      EXPECT_EQ(DialogText(dialog).substr(0, 18), "Already complete.\n");
      SendKey(dialog, GDK_KEY_Escape);
    });
    Application.Guard([] { throw Error("Already complete."); });
    EXPECT_EQ(dialogs, 2);
    return 7;  // the program went on after both dialogs
  });
  EXPECT_EQ(status, 7);
}

TEST(ExceptionDialog, AbortEndsTheProgramAtOnceWithStatusZero) {
  int status = RunInChild([] {
    WhenDialogOpens([](GtkMessageDialog* dialog) {
      gtk_button_clicked(GTK_BUTTON(ButtonLabelled(dialog, "Abort")));
    });
    Application.Guard([] { throw Error("Broken"); });
    return 7;  // not reached
  });
  EXPECT_EQ(status, 0);
}

// A window whose handlers fail: its button's click, the key "k", its timer.
class FailingHandlersForm : public TForm {
 public:
  FailingHandlersForm() : TForm(kLayout, "Test", 16) {
    Bind(button, "button");
    button.OnClick = [] { throw Error("Click failed"); };
    timer.OnTimer = [this] {
      timer.SetEnabled(false);
      throw Error("Timer failed");
    };
  }
  void FormKeyPress(char& key) override {
    if (key == 'k') throw Error("Key failed");
  }
  TButton button;
  TTimer timer;
};

// Handlers called by the toolkit itself: an exception that escapes one is shown in the
// default exception dialog, and the program goes on with the window as it was.
TEST(ExceptionDialog, AFailingHandlerCalledByTheToolkitIsShownAndTheProgramGoesOn) {
  struct Case {
    const char* message;
    std::function<void(FailingHandlersForm&)> trigger;
  };
  const std::vector<Case> cases = {
      {"Click failed",
       [](FailingHandlersForm& form) {
         gtk_button_clicked(GTK_BUTTON(form.FindWidget("button")));
       }},
      {"Key failed", [](FailingHandlersForm& form) { SendKey(form.Window(), GDK_KEY_k); }},
      {"Timer failed",
       [](FailingHandlersForm& form) {
         form.timer.SetInterval(1);
         form.timer.SetEnabled(true);
       }},
  };
  for (const Case& failing : cases) {
    SCOPED_TRACE(failing.message);
    int status = RunInChild([&] {
      FailingHandlersForm form;
      form.Show();
      std::string shown;
      WhenDialogOpens([&](GtkMessageDialog* dialog) {
        shown = DialogText(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      });
      failing.trigger(form);
      for (int pass = 0; pass < 200 && shown.empty(); ++pass) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(10000);
      }
      EXPECT_EQ(shown.substr(0, shown.find('\n')), failing.message + std::string("."));
      EXPECT_TRUE(form.Visible());
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(form.Window())));
      return 7;
    });
    EXPECT_EQ(status, 7);
  }
}

// A window that records what happens to it.
struct Events {
  int created = 0;
  int shown = 0;
  bool timer_fired = false;
  bool rest_of_handler_ran = false;
};
Events events;

class RecordingForm : public TForm {
 public:
  RecordingForm() : TForm(kLayout, "Test", 16) {}
  void FormCreate() override { ++events.created; }
  void FormShow() override { ++events.shown; }
};

class TerminatingForm : public RecordingForm {
 public:
  void FormCreate() override {
    RecordingForm::FormCreate();
    Application.Terminate();
    timer_.OnTimer = [] { events.timer_fired = true; };
    timer_.SetInterval(1);
    timer_.SetEnabled(true);
  }
  TTimer timer_;
};

TEST(Startup, TerminateDuringCreationStillCreatesAllWindowsAndShowsTheMainOne) {
  int status = RunInChild([] {
    Application.CreateForm<TerminatingForm>();
    Application.CreateForm<RecordingForm>();
    Application.CreateForm<RecordingForm>();
    usleep(20000);  // the timer is due long before the loop starts
    int exit_status = Application.Run();
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(events.created, 3);
    EXPECT_EQ(events.shown, 1);
    EXPECT_FALSE(events.timer_fired);
    return 7;
  });
  EXPECT_EQ(status, 7);
}

class FailingForm : public RecordingForm {
 public:
  void FormCreate() override {
    RecordingForm::FormCreate();
    throw Error("Cannot create");
    events.rest_of_handler_ran = true;
  }
};

TEST(Startup, AnExceptionInACreationHandlerIsShownAndTheWindowStillExists) {
  int status = RunInChild([] {
    std::string shown;
    WhenDialogOpens([&](GtkMessageDialog* dialog) {
      shown = DialogText(dialog);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    });
    FailingForm* form = Application.CreateForm<FailingForm>();
    EXPECT_NE(form, nullptr);
    EXPECT_EQ(shown.substr(0, 15), "Cannot create.\n");
    EXPECT_EQ(events.created, 1);
    EXPECT_FALSE(events.rest_of_handler_ran);
    return 7;
  });
  EXPECT_EQ(status, 7);
}

TEST(Translator, ACatalogueBesideTheProgramChangesWindowsAndMessages) {
  fs::path dir = fs::temp_directory_path() / ("zb_lang_" + std::to_string(getpid()));
  fs::create_directories(dir / "languages");
  std::ofstream(dir / "languages" / "application_tests.en.po")
      << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
      << "msgid \"Close\"\nmsgstr \"Leave\"\n\n"
      << "msgid \"Press Abort to kill the program.\"\nmsgstr \"Abort stops everything.\"\n";
  int status = RunInChild([&] {
    EXPECT_EQ(SetDefaultLang(dir.string() + "/", "application_tests", "en"),
              (dir / "languages" / "application_tests.en.po").string());
    TMainForm form;  // the real main window, built from its designed layout
    EXPECT_EQ(form.closebtn.Caption(), "Leave");
    EXPECT_EQ(form.start.Caption(), "Execute");
    std::string shown;
    WhenDialogOpens([&](GtkMessageDialog* dialog) {
      shown = DialogText(dialog);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    });
    Application.Guard([] { throw Error("x"); });
    EXPECT_NE(shown.find("\nAbort stops everything."), std::string::npos) << shown;
    return 7;
  });
  fs::remove_all(dir);
  EXPECT_EQ(status, 7);
}

TEST(MainForm, AsksBeforeInstallingAndOnlyYesInstalls) {
  int status = RunInChild([] {
    UpdateSource one_try;
    one_try.http.retry_pauses.clear();
    TMainForm form(one_try);
    ExeDir = "/opt/zembrant/";
    // Refuses, and is not tried again: the run ends at once.
    DownloadBase = "http://127.0.0.1:1/download/linux/";
    form.Show();
    // Each answer: a key or a button; only the last, Enter on the default button, is Yes.
    const std::pair<guint, const char*> answers[] = {
        {GDK_KEY_Escape, nullptr}, {0, "No"}, {0, "Ignore"}, {GDK_KEY_Return, nullptr}};
    for (auto [key, button] : answers) {
      bool asked = false;
      WhenDialogOpens([&](GtkMessageDialog* dialog) {
        asked = true;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Installing");
        EXPECT_EQ(DialogText(dialog),
                  "This software will be installed in current folder:\n/opt/zembrant/\n"
                  "Do you want to proceed?");
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_QUESTION);
        EXPECT_EQ(ButtonLabels(dialog), (std::vector<std::string>{"Yes", "No", "Ignore"}));
        if (button) {
          gtk_button_clicked(GTK_BUTTON(ButtonLabelled(dialog, button)));
        } else {
          SendKey(dialog, key);
        }
        // Yes runs the installation; the server refuses, so it ends at once with the
        // warning that nothing could be checked.
        if (key == GDK_KEY_Return) {
          WhenDialogOpens(
              [](GtkMessageDialog* warning) {
                EXPECT_EQ(DialogText(warning),
                          "The list of modules could not be fetched: the download server could not "
                          "be reached.\nNothing was installed or updated.");
                gtk_dialog_response(GTK_DIALOG(warning), GTK_RESPONSE_OK);
              },
              GTK_MESSAGE_WARNING);
        }
      });
      form.Timer1Timer();
      EXPECT_TRUE(asked);
      // Escape leaves Execute disabled; Return answers Yes, the run ends, Execute is enabled.
      EXPECT_EQ(form.start.Enabled(), key == GDK_KEY_Return);
      EXPECT_EQ(form.db.Enabled(), key == GDK_KEY_Return);
      EXPECT_FALSE(form.db.Visible());
    }
    return 7;
  });
  EXPECT_EQ(status, 7);
}

TEST(MainForm, ExecuteWithoutTheApplicationReportsItAndStays) {
  test::TempDir app;
  int status = RunInChild([&]() -> int {
    TMainForm& form = *Application.CreateForm<TMainForm>();
    form.Timer1.SetEnabled(false);
    if (chdir(app.Path().c_str()) != 0) return 1;
    setenv("PATH", app.Path().c_str(), 1);
    std::string shown;
    WhenDialogOpens([&](GtkMessageDialog* dialog) {
      shown = DialogText(dialog);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    });
    form.start.SetEnabled(true);
    form.start.Click();
    EXPECT_EQ(shown,
              "Executable not found: \"Zembrant\".\n\n"
              "Press OK to ignore and risk data corruption.\n"
              "Press Abort to kill the program.");
    EXPECT_FALSE(Application.Terminated());
    return 7;
  });
  EXPECT_EQ(status, 7);
}

// Modules that could not be installed are listed in one warning after the run, and Execute
// is enabled all the same; a clean run shows nothing.
TEST(MainForm, AfterTheRunAWarningListsWhatCouldNotBeInstalled) {
  test::TempDir app;
  test::TestHttpServer server;
  const std::string base = "/download/linux/";
  server.SetFile(base + "libmysqlclient.so", "library");
  server.SetFile(base + "busy", "new busy");
  server.SetFile(base + "fine", "fine");
  // "busy" is a program that runs from the application folder while the run wants it.
  test::RunningProgram busy(app.Path("busy"));
  ASSERT_TRUE(busy.Running());
  for (const bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean run" : "run with failures");
    server.SetFile(base + "version_zmb.ini",
                   clean ? "[VERSION]\nmoduls=fine\nfine=2\n"
                         : "[VERSION]\nmoduls=missing;busy;fine\nmissing=1\nbusy=2\nfine=1\n");
    int status = RunInChild([&]() -> int {
      TMainForm& form = *Application.CreateForm<TMainForm>();
      form.Timer1.SetEnabled(false);
      if (chdir(app.Path().c_str()) != 0) return 1;
      DownloadBase = server.Url() + base;
      std::string warning = "(none)";
      WhenDialogOpens(
          [&](GtkMessageDialog* dialog) {
            warning = DialogText(dialog);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
          },
          GTK_MESSAGE_WARNING);
      form.instalation();
      // Let the watch look once more, in case no dialog came.
      for (int i = 0; i < 3; ++i) {
        g_usleep(60000);
        Application.ProcessMessages();
      }
      EXPECT_TRUE(form.start.Enabled());
      EXPECT_EQ(warning, clean ? "(none)"
                               : "These files could not be installed:\n"
                                 "missing: the server answered 404\n"
                                 "busy: the file is in use by a running program\n\n"
                                 "The application may be older than the one on the server. "
                                 "Start the installer again later to complete the update.");
      return 7;
    });
    EXPECT_EQ(status, 7);
  }
  EXPECT_EQ(test::ReadFile(app.Path("fine")), "fine");
}

// Close while a module arrives ends the run at once: the transfer is abandoned like a broken
// connection, the module and its record stay as they were and no temporary file is left.
TEST(MainForm, CloseDuringADownloadEndsTheRunAtOnce) {
  test::TempDir app;
  test::TestHttpServer server;
  const std::string base = "/download/linux/";
  server.SetFile(base + "version_zmb.ini", "[VERSION]\nmoduls=a;b;c\na=2\nb=1\nc=1\n");
  server.SetFile(base + "libmysqlclient.so", "library");
  // The module stalls half-way for far longer than the test waits.
  server.SetSteps(base + "a", {{0, "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nmod"},
                               {20000, std::string("ule")}});
  for (const char* name : {"b", "c"}) server.SetFile(base + name, "module");
  test::WriteFile(app.Path("a"), "old a");
  test::WriteFile(app.Path("uupdate.ini"), "[VERSION]\na=1\n");
  int status = RunInChild([&]() -> int {
    TMainForm& form = *Application.CreateForm<TMainForm>();  // the main window
    form.Timer1.SetEnabled(false);
    if (chdir(app.Path().c_str()) != 0) return 1;
    DownloadBase = server.Url() + base;
    form.Show();
    g_timeout_add(
        300,
        [](gpointer form) -> gboolean {
          auto* main = static_cast<TMainForm*>(form);
          // The window keeps handling events: the bar names the module and its bytes as it
          // arrives.
          EXPECT_EQ(main->ProgressBar1.Text(), "a: 3 of 6 bytes");
          main->closebtn.Click();
          return FALSE;
        },
        &form);
    form.instalation();
    EXPECT_TRUE(Application.Terminated());
    EXPECT_FALSE(form.Visible());
    EXPECT_EQ(test::ReadFile("a"), "old a");
    EXPECT_EQ(test::ReadFile("uupdate.ini"), "[VERSION]\na=1\n");
    for (const auto& entry : fs::directory_iterator("."))
      EXPECT_TRUE(entry.path().filename() == "a" || entry.path().filename() == "uupdate.ini" ||
                  entry.path().filename() == "libmysqlclient.so")
          << entry.path();
    return 7;
  });
  EXPECT_EQ(status, 7);
}

}  // namespace
}  // namespace zb
