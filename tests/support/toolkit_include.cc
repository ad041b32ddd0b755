// A file that includes the toolkit, compiled by the checks in tests/gui.cmake with one
// target's own flags: those of the GUI layer find GTK's headers, those of any form's folder
// must not.
#include <gtk/gtk.h>
