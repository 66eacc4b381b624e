SELECT 1 /* outer /* nested */ still comment */ + 2 -- to the end of the line
