/* libquillex: reading ARC archives from other programs.
 *
 * An archive is opened from a file or from bytes in memory, its members are
 * read one after another with qx_next, and the member qx_next returned last
 * may be expanded with qx_extract, which hands the expanded bytes to a
 * callback in blocks of at most 64 KiB. The bytes, CRC verdicts, passwords
 * and the resynchronisation over damaged stretches are the quillex
 * program's: both use the same reader and decoders.
 *
 * The library never prints and never ends the process, and keeps no global
 * state: any number of archives may be open at once, each used by one
 * thread at a time. An open archive holds about 300 KiB whatever its
 * headers claim.
 */
#ifndef QUILLEX_H
#define QUILLEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status values. QX_OK and QX_END are not errors; every error is negative. */
#define QX_OK           0
#define QX_END          1   /* qx_next: the archive's end marker came */
#define QX_ERR_CRC     (-1) /* every byte was delivered, but their CRC differs from the header's */
#define QX_ERR_METHOD  (-2) /* a method this library cannot expand */
#define QX_ERR_DATA    (-3) /* a damaged or cut-off archive ("error in archive") */
#define QX_ERR_TABLE   (-4) /* an old crunched member overflowed its string table (damaged data) */
#define QX_ERR_IO      (-5) /* the file cannot be opened, or (a pipe or FIFO) cannot go back to a member's end;
                               a read that fails counts as the end of the file */
#define QX_ERR_NOMEM   (-6) /* out of memory */
#define QX_ERR_ARG     (-7) /* a null pointer, a call out of order, a password over 64 characters */
#define QX_ERR_STOPPED (-8) /* the write callback asked to stop */

#define QX_PASSWORD_MAX 64

typedef struct qx_archive qx_archive;

typedef struct qx_entry {
    char     name[13];          /* as stored, NUL-terminated */
    int      method;            /* the method byte (method 1, the old stored form, reads as 2) */
    uint32_t compressed_size;
    uint32_t original_size;
    uint16_t dos_date, dos_time;
    uint16_t crc;               /* CRC-16 from the header */
    int64_t  mtime;             /* dos_date/dos_time as local time, seconds since the epoch */
    const char *method_name;    /* "Stored", "Packed", "Squeezed", "crunched", "Crunched", "Squashed" or "Unknown" */
} qx_entry;

/* Receives expanded bytes; a nonzero return stops the member (QX_ERR_STOPPED). */
typedef int (*qx_write_fn)(void *user, const void *data, size_t size);

/* The library's version, e.g. "1.0.0". */
const char *qx_version(void);

/* Open an archive. password may be NULL (or empty) for none; it is taken
 * as the program takes it: letters upper-cased, at most 64 characters.
 * On success *out is the archive, to be closed with qx_close; on failure
 * *out is NULL. qx_open_memory does not copy the bytes: they must stay
 * valid until qx_close. */
int qx_open_file(const char *path, const char *password, qx_archive **out);
int qx_open_memory(const void *data, size_t size, const char *password, qx_archive **out);

/* The next member: QX_OK with *entry filled, QX_END at the end marker, or
 * an error. A member not expanded is passed over. QX_ERR_DATA means the
 * archive is damaged where the program reports "error in archive": the
 * file ended without an end marker or inside a header. After QX_END or an
 * error, every later call returns the same status. */
int qx_next(qx_archive *a, qx_entry *entry);

/* Expands the member qx_next returned last, once, handing its bytes to
 * write(user, ...). write may be NULL to test the member without taking
 * its bytes. Returns QX_OK, QX_ERR_CRC, QX_ERR_METHOD, QX_ERR_DATA (an
 * invalid squeezed tree: the next qx_next goes on after the member; or the
 * archive ends inside the tree: the next qx_next returns QX_ERR_DATA),
 * QX_ERR_TABLE (the archive can go no further: every later qx_next returns
 * it) or QX_ERR_STOPPED (the next
 * qx_next goes on after the member). Called again, or with no member
 * to expand, it returns QX_ERR_ARG. */
int qx_extract(qx_archive *a, qx_write_fn write, void *user);

/* How many damaged stretches the header scan has passed over so far. */
unsigned qx_damage_count(const qx_archive *a);

/* Closes the archive (and its file); a is freed. NULL is allowed. */
void qx_close(qx_archive *a);

/* The name under which the quillex program writes a member to disk, for
 * a stored name (its first 12 bytes count): '/' and '\' become '_', a CP/M
 * attribute bit on a letter or digit is cleared, and any other byte from
 * 0x80 up becomes its code page 437 character in UTF-8. So the result never
 * holds a path separator, and is empty, "." or ".." exactly when the stored
 * name is: such a name must not be written. Like snprintf: writes the
 * NUL-terminated name to out when it fits in size bytes (at most 37 are
 * ever needed) and returns its length either way. */
size_t qx_disk_name(const char *name, char *out, size_t size);

/* A short English text for a status value. */
const char *qx_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif /* QUILLEX_H */
