# Prints the completions zsh offers at the end of each LINE, using the
# completion functions of FOLDER: zsh -f zsh_complete.zsh FOLDER LINE...
# Each line's matches are printed sorted, one a line, then a line "--".
# A second zsh runs interactively on a pseudo-terminal (zpty) with its
# compadd wrapped to print every match it adds (the markers are written split,
# so the echo of the definitions holds none); each LINE and a Tab are typed,
# then, once the completion has printed that it ended, Ctrl+U clears the line
# unrun. Keys typed ahead of a running completion would cut its listing short.
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT=''"
zpty -w z "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  local -a __hits
  builtin compadd -A __hits "$@"
  local hit; for hit in $__hits; do print -r -- "<MA""TCH>$hit"; done
}'
zpty -w z '_complete_and_say () { zle complete-word; print -r -- "<COMP""LETED>" }'
zpty -w z 'zle -N _complete_and_say'
zpty -w z "bindkey '^I' _complete_and_say"
local line out
for typed in "${@[2,-1]}"; do
  # Typed ahead of the prompt, a line would be dropped: each waits for the
  # shell to have run what came before.
  zpty -w z "print '<READY>'"
  while zpty -r z line; do
    [[ $line == '<READY>'* ]] && break
  done
  out=''
  zpty -n -w z "$typed"$'\t'
  while zpty -r z line; do
    out+=$line
    [[ $line == *'<COMPLETED>'* ]] && break
  done
  zpty -n -w z $'\C-u'
  print -r -- ${(F)${(M)${(f)out}:#*<MATCH>*}} | sed -e 's/.*<MATCH>//' -e 's/\r$//' | sort -u
  print -r -- --
done
zpty -d z
