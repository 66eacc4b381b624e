SELECT n'a'
'b', B'01''10', X'ff' 
 'ee', U&'a'
'b' UESCAPE '!', u&"x"