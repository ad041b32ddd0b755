// The yardstick of the start-up benchmark: the least a gtkmm-2.4 program does to show a
// window.
#include <gtkmm/main.h>
#include <gtkmm/window.h>

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  Gtk::Window window;
  window.set_title("Bare window");
  kit.run(window);
  return 0;
}
