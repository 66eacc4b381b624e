SELECT E'row:'
'it\'s +-+-+-' AS banner