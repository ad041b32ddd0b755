/*
 * Starts the toolkit when it can, runs the event loop and ends the program with a status.
 * Initialize settles once whether there is a display, and the later steps branch on that flag:
 * GLib's main context drives the program with windows, the windowless loop without. Handlers run
 * through Guard, which passes exceptions to ShowException; that either asks the user or sets the
 * error status and calls Terminate. Exit statuses belong before the forms, and Run comes last
 * because it destroys them.
 */
#include "platform/gui/application.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/gui/dialogs.h"
#include "platform/gui/form.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/windowless_loop.h"
#include "platform/options.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/translator.h"

namespace zb {

TApplication Application;

namespace {
// GTK's own response codes are negative, so a positive one cannot clash with GTK_RESPONSE_OK or
// with closing the box.
constexpr int kResponseAbort = 1;

}  // namespace

std::string ExceptionDialogText(const std::string& message) {
  return WithFullStop(message) + "\n\n" + Tr("Press OK to ignore and risk data corruption.") +
         "\n" + Tr("Press Abort to kill the program.");
}

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize(int argc, char** argv, bool open_display) {
  // Copied before gtk_init_check, which takes the options it knows out of argv.
  arguments_.assign(argv + 1, argv + argc);
  has_display_ = open_display && LoadToolkit() && gtk_init_check(&argc, &argv);
  if (!has_display_) return;
  // The font map reads the system's font configuration in a thread of its own once it
  // exists; made now, it does so while the windows are built instead of when the first text
  // is measured.
  pango_cairo_font_map_get_default();
}

std::string TApplication::GetOptionValue(const std::string& short_name,
                                         const std::string& long_name) const {
  return FindOptionValue(arguments_, short_name, long_name);
}

int TApplication::Run(std::function<void()> once_shown) {
  if (main_form_) Guard([this] { main_form_->Show(); });
  once_shown_ = std::move(once_shown);
  if (once_shown_ && has_display_) {
    // Below the toolkit's repaints and events, so the main window is drawn first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer application) -> gboolean {
          auto* self = static_cast<TApplication*>(application);
          // The exchange empties the member before the handler runs, and returning FALSE removes
          // the idle source, so the handler runs once.
          self->Guard(std::exchange(self->once_shown_, {}));
          return FALSE;
        },
        this, nullptr);
  } else if (once_shown_) {
    Guard(std::exchange(once_shown_, {}));
  }
  while (!terminated_) {
    if (has_display_) {
      // TRUE lets this call sleep until an event comes, so a change of terminated_ alone would not
      // end the loop; Terminate therefore wakes the context too.
      g_main_context_iteration(nullptr, TRUE);
    } else {
      gui_detail::TheWindowlessLoop().WaitForDue();
      gui_detail::TheWindowlessLoop().RunDue();
    }
  }
  // Destroyed in the reverse order of creation, the main form last.
  while (!forms_.empty()) forms_.pop_back();
  main_form_ = nullptr;
  return exit_status_;
}

void TApplication::SetExitStatuses(const ExitStatuses& statuses) {
  exit_statuses_ = statuses;
  // Overwrites a status set earlier, so SetExitStatus counts only after this call.
  exit_status_ = statuses.success;
}

void TApplication::Terminate() {
  terminated_ = true;
  if (has_display_) g_main_context_wakeup(nullptr);
}

void TApplication::ProcessMessages() {
  if (!has_display_) return gui_detail::TheWindowlessLoop().RunDue();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void TApplication::ShowException(const std::exception& e) {
  if (!has_display_) {
    std::fprintf(stderr, "%s\n", WithFullStop(e.what()).c_str());
    exit_status_ = exit_statuses_.error;
    Terminate();
    return;
  }
  WidgetOwner<GtkDialog> dialog =
      NewMessageDialog(ExceptionDialogText(e.what()), GTK_MESSAGE_ERROR);
  GtkDialog* box = dialog.get();
  gtk_window_set_title(GTK_WINDOW(box), WithoutExtension(ExecutableName()).c_str());
  gtk_dialog_add_button(box, Tr("Abort").c_str(), kResponseAbort);
  gtk_dialog_add_button(box, Tr("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  if (gtk_dialog_run(box) == kResponseAbort) {
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so buffered output
    // has to be written here.
    std::fflush(nullptr);
    _exit(exit_statuses_.aborted);
  }
}

}  // namespace zb
