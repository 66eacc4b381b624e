SELECT 1 +-/* a /* b */ c */-+ 2, a @- b, a *- b, a ?-- c
, 1 <=-1, a !=-1, a<>-b, x::int, a := 1