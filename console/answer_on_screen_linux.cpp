#include "answer_on_screen.h"

// A terminal outlives the programs it runs: nothing to hold.
void KeepAnswerOnScreen() {}
