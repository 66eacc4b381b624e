SELECT E'a'
'\'' /**/ ', 'b'
'c', 1+2
