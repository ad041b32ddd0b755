/* A stand-in "libmysqlclient.so" for the tests: it reports a 5.1 client version and leaves
   every other function to the system's client library, on which it depends (a symbol looked
   up through this library's handle is found in its dependencies). */

const char* mysql_get_client_info(void) { return "5.1.73"; }

unsigned long mysql_get_client_version(void) { return 50173; }
