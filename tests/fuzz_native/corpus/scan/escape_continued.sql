SELECT E'a'
'\'' AS x /*/* c */*/ , 'b' AS y