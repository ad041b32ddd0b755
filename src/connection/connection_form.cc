#include "connection/connection_form.h"

#include "forms/resources.h"

namespace zb {

TConnectionForm* ConnectionForm = nullptr;

TConnectionForm::TConnectionForm() : TForm(FindResource("connection_form.ui"), "ConnectionForm", 16) {}

}  // namespace zb
