// The database connection dialog.
#pragma once

#include "platform/form.h"

namespace zb {

class TConnectionForm : public TForm {
 public:
  TConnectionForm();
};

extern TConnectionForm* ConnectionForm;

}  // namespace zb
