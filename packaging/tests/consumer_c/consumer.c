/* A host program in C against an installed NUV link: connects a terminal,
 * reads its status, asks it a command, disconnects.
 *   consumer_c SERVER_PORT KEY_FILE DEV_IP DEV_PORT
 * Exit 0 when every step did what it should. */
#include <NUV_link_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void check(const char *what, int ok, int32_t result) {
    printf("%s %s -> %d\n", ok ? "ok  " : "FAIL", what, (int)result);
    if (!ok) ++failures;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: consumer_c SERVER_PORT KEY_FILE DEV_IP DEV_PORT\n");
        return 2;
    }
    char key[65] = {0};
    FILE *f = fopen(argv[2], "r");
    if (!f || !fgets(key, sizeof key, f)) {
        fprintf(stderr, "consumer_c: cannot read %s\n", argv[2]);
        return 2;
    }
    fclose(f);
    key[strcspn(key, "\r\n ")] = '\0';

    int32_t r = Tessel_init("127.0.0.1", atoi(argv[1]), key);
    check("Tessel_init", r == 0, r);
    int32_t dev = Tessel_connect_dev(argv[3], atoi(argv[4]), 3000);
    check("Tessel_connect_dev", dev > 0, dev);
    if (dev <= 0) return 1;

    DeviceInfo info;
    memset(&info, 0, sizeof info);
    r = Tessel_get_online(dev, 1, &info, 3000);
    check("Tessel_get_online", r == 1 && info.dev_id == dev && strncmp(info.dev_sn, "SIM", 3) == 0, r);
    printf("     serial %.32s, firmware %.32s, clock %.32s\n", info.dev_sn, info.dev_ver, info.dev_time);

    int32_t number = 0;
    char reply[TESSEL_REPLY_TEXT_SIZE] = {0};
    r = Tessel_send_cmd_ret(dev, "echo from C", &number, reply, 3000);
    check("Tessel_send_cmd_ret", r == 0 && strcmp(reply, "from C") == 0 && number == 6, r);

    r = Tessel_disconnect_dev(dev);
    check("Tessel_disconnect_dev", r == 0, r);
    return failures == 0 ? 0 : 1;
}
