#include "install/instalation_form.h"

#include "forms/resources.h"

namespace zb {

TInstalationForm* InstalationForm = nullptr;

TInstalationForm::TInstalationForm() : TForm(FindResource("instalation_form.ui"), "InstalationForm", 16) {}

}  // namespace zb
