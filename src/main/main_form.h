// The installer's main window: after a one-second delay it asks (or, silently, does not ask)
// and runs the module installation; then it offers to start the application.
#pragma once

#include "platform/components.h"
#include "platform/form.h"
#include "platform/settings_store.h"

namespace zb {

class TMainForm : public TForm {
 public:
  TMainForm();

  void FormCreate() override;
  void FormShow() override;
  void Timer1Timer();
  void startClick();
  void closebtnClick();
  void dbClick();

  // The module installation run.
  void instalation();
  // The installer proper: brings itself up to date from the download server.
  void updinstaller();
  // A replacement copy: overwrites the installer proper with itself.
  void ReplaceInstaller();

  TToolButton db;
  TToolButton start;
  TToolButton closebtn;
  TImage Image1;
  TProgressBar ProgressBar1;
  TTimer Timer1;
  TIniPropStorage Iniu;
  TIniPropStorage iniversion;
};

extern TMainForm* MainForm;

// Loads the image list that all windows share (image0.png, image1.png, ...) and makes it
// known to the designed layouts. Returns the number of images.
int LoadImageList();

// The question asked before installing into folder.
std::string InstallQuestion(const std::string& folder);

}  // namespace zb
