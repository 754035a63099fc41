-- The grammar of the command line and its definitions, apart from the driver so that
-- the build step writing the grammar image compiles exactly the same grammar. The
-- arguments are joined with the byte 3 (one more at the end).
local lpeg = require "lpeg"

local M = {}

M.grammar = [[
  args <- {| (flag %sep)* {:files: files :} {:orvek_args: orvek_args :} |} {}
  arg <- (!%sep .)+
  flag <- longflag / shortflag / shortboolflag
  longflag <- '--help' {:help: %true :}
    / '--version' {:version: %true :}
    / '--no-core' {:no_core: %true :}
  shortflag <- '-O' %sep? {:optimization: [0-9]+ -> tonumber :}
    / '-d' %sep? {:debugger: {arg} :}
    / '-V' %sep? {:requested_version: {[0-9.]+} :}
  shortboolflag <- '-' ('s' {:check_syntax: %true :}
    / 'c' {:compile: %true :}
    / 'v' {:verbose: %true :}
    / 'h' {:help: %true :})+
  files <- {| ('-m' %sep)? (file %sep)+ '--' %sep |}
    / {| file %sep |}
    / {| ('' -> 'orvek://tools/repl.ovk') |} %sep?
  file <- '-e' %sep ({arg} -> spoof)
    / '-t' %sep ({arg} -> 'orvek://tools/%1.ovk')
    / !'--' {arg}
  orvek_args <- {| (orvek_flag %sep)* {:extras: {| ({arg} %sep)* |} :} |}
  orvek_flag <- orvek_longflag / orvek_shortboolflag
  orvek_longflag <- {| '--' {:key: {(!%sep !'=' .)+} :}
    ('=' {:value: {(!%sep .)+} :} / {:value: %true :}) |}
  orvek_shortboolflag <- '-' ({| {:key: {[a-zA-Z]} :} {:value: %true :} |})+
]]

-- `spoof` names an "-e" program's text.
function M.defs(spoof)
  return {
    sep = lpeg.P("\3"),
    ["true"] = lpeg.Cc(true),
    tonumber = tonumber,
    spoof = spoof,
  }
end

return M
