SELECT 'a' -- c
'b', 'c'
/* c */'d', 'e'
	'f'