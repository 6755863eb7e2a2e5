/* The least a program can do to ask the panel database something: connect with the panel
 * account (its password is the first line of /etc/vop/.vop.shadow) over the client library's
 * default socket, run each argument as a query on that one connection, and print the first
 * column of every row, one a line. The mail model benchmarks use it for the queries done by
 * hand, where the start-up of the mariadb client would weigh more than the query itself.
 * Exits 1 with the library's message when anything fails.
 *
 *   panel_query QUERY...
 */
#include <mysql.h>
#include <stdio.h>
#include <string.h>

static int fail(MYSQL* handle, const char* what) {
    (void)fprintf(stderr, "panel_query: %s: %s\n", what,
                  handle != NULL ? mysql_error(handle) : "out of memory");
    if (handle != NULL)
        mysql_close(handle);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        (void)fprintf(stderr, "usage: panel_query QUERY...\n");
        return 2;
    }
    char password[100] = "";
    FILE* shadow = fopen("/etc/vop/.vop.shadow", "r");
    if (shadow == NULL || fgets(password, sizeof password, shadow) == NULL) {
        (void)fprintf(stderr, "panel_query: cannot read /etc/vop/.vop.shadow\n");
        if (shadow != NULL)
            (void)fclose(shadow);
        return 1;
    }
    (void)fclose(shadow);
    password[strcspn(password, "\n")] = '\0';

    MYSQL* handle = mysql_init(NULL);
    if (handle == NULL)
        return fail(NULL, "mysql_init");
    const int connected =
        mysql_real_connect(handle, "localhost", "admin", password, "vop", 0, NULL, 0) != NULL;
    memset(password, 0, sizeof password);
    if (!connected)
        return fail(handle, "connect");
    for (int i = 1; i < argc; ++i) {
        if (mysql_query(handle, argv[i]) != 0)
            return fail(handle, "query");
        MYSQL_RES* result = mysql_store_result(handle);
        if (result == NULL)
            return fail(handle, "result");
        MYSQL_ROW row;
        while ((row = mysql_fetch_row(result)) != NULL)
            (void)puts(row[0] != NULL ? row[0] : "");
        mysql_free_result(result);
    }
    mysql_close(handle);
    return 0;
}
