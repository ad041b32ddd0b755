// The application object: command-line options, the event loop, terminate requests and the
// default exception dialog. With no display the same loop runs without windows, and without
// the toolkit.
#pragma once

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zb {

class TForm;

class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Loads the toolkit (see LoadToolkit) and opens the display, unless open_display is false;
  // when either cannot be done the program runs without windows.
  void Initialize(int argc, char** argv, bool open_display = true);
  bool HasDisplay() const { return has_display_; }

  // The arguments after the program name.
  const std::vector<std::string>& Arguments() const { return arguments_; }
  std::string GetOptionValue(const std::string& short_name, const std::string& long_name) const;

  // Creates a form; its creation handler runs through Guard, so an exception there is shown
  // and the form still exists. The first form created is the main form.
  // The application owns the form until the event loop ends.
  template <class T, class... Args>
  T* CreateForm(Args&&... args) {
    T* form = new T(std::forward<Args>(args)...);
    forms_.emplace_back(form);
    if (!main_form_) main_form_ = form;
    Guard([form] { form->FormCreate(); });
    return form;
  }
  TForm* MainForm() const { return main_form_; }

  // Shows the main form and runs the event loop until a terminate request. Returns the exit
  // status; the forms are destroyed before it returns. once_shown, when given, runs (through
  // Guard) as soon as the loop has nothing more urgent after the main form is shown (its first
  // paint included): for what is not needed before the main window is up, such as windows
  // that only serve later.
  int Run(std::function<void()> once_shown = {});

  // The loop ends after the pending events of the current pass; the caller goes on.
  void Terminate();
  // The status Run returns: the last one set, else the success status of SetExitStatuses
  // (or its error status, once an exception was shown without a display).
  void SetExitStatus(int status) { exit_status_ = status; }
  bool Terminated() const { return terminated_; }

  // Lets pending events (repaints, clicks, timers) be handled now.
  void ProcessMessages();

  // The statuses the application itself ends the program with: the program's own, given
  // before the forms are made.
  struct ExitStatuses {
    int success = EXIT_SUCCESS;  // Run, when none was set
    int error = EXIT_FAILURE;    // Run, after an exception shown without a display
    int aborted = EXIT_SUCCESS;  // at once, when Abort is pressed in the exception dialog
  };
  void SetExitStatuses(const ExitStatuses& statuses);

  // The default exception dialog; without a display the message alone (without the
  // dialog's button lines) goes to standard error and the loop ends with the error status.
  void ShowException(const std::exception& e);

  // Every handler the toolkit calls runs through here, so no exception leaves a handler.
  template <class F>
  void Guard(F&& handler) noexcept {
    try {
      std::forward<F>(handler)();
    } catch (const std::exception& e) {
      ShowException(e);
    } catch (...) {
      ShowException(std::runtime_error("Unknown error"));
    }
  }

 private:
  bool has_display_ = false;
  bool terminated_ = false;
  ExitStatuses exit_statuses_;
  int exit_status_ = exit_statuses_.success;
  std::vector<std::string> arguments_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_form_ = nullptr;
  std::function<void()> once_shown_;
};

extern TApplication Application;

// Loads the toolkit for the windows (GTK 2, with the libraries it is built on) on the first
// call, every function the layer calls resolved, and keeps it for the whole process; later
// calls give the first call's outcome. Only a program that shows windows loads it. The failure
// says what is missing (the library, or the first function it lacks) and which package brings
// it.
Done LoadToolkit();

// The text of the default exception dialog for message.
std::string ExceptionDialogText(const std::string& message);

}  // namespace zb
