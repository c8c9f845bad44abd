// keldro: converts one recording into a wfdisc index and per-channel sample files.
#include "driver/driver.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    int status = keldro_main(argc, argv);
    con_end_line();
    return status;
}
