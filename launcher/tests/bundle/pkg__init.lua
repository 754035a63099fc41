-- Found only under "pkg.init"; reports the chunk name it was compiled under.
return "pkg chunk " .. debug.getinfo(1, "S").source
