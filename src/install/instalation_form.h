// The installation script window.
#pragma once

#include "platform/form.h"

namespace zb {

class TInstalationForm : public TForm {
 public:
  TInstalationForm();
};

extern TInstalationForm* InstalationForm;

}  // namespace zb
