INSERT INTO t VALUES ('it\'s; here', "a;b"); /* ; */ SELECT 1 -- ;
;
'unterminated