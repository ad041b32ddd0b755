// The connection dialog driven through its handlers against the test run's MariaDB server.
