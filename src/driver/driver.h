// The run driver: one keldro run from its arguments to its exit status.
#pragma once

// The whole run; returns the exit status.
int keldro_main(int argc, char** argv);
