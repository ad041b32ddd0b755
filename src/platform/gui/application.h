// The application object: command-line options, the event loop, terminate requests and the
// default exception dialog. With no display the same loop runs without windows.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zb {

class TForm;

class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Opens the display (unless open_display is false); when it is not opened the program
  // runs without windows.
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
  // status; the forms are destroyed before it returns.
  int Run();

  // The loop ends after the pending events of the current pass; the caller goes on.
  void Terminate();
  // The status the program ends with (0 unless set, or 1 after an exception without a
  // display).
  void SetExitStatus(int status) { exit_status_ = status; }
  bool Terminated() const { return terminated_; }

  // Lets pending events (repaints, clicks, timers) be handled now.
  void ProcessMessages();

  // The default exception dialog; without a display the message alone (without the
  // dialog's button lines) goes to standard error and the program ends with exit status 1.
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
  int exit_status_ = 0;
  std::vector<std::string> arguments_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_form_ = nullptr;
};

extern TApplication Application;

// The text of the default exception dialog for message.
std::string ExceptionDialogText(const std::string& message);

}  // namespace zb
