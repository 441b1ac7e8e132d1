/* libquillex: reading ARC archives from other programs.
 *
 * Copyright (c) the Quillex developers. Released under the MIT licence:
 * see the file LICENSE that comes with the library.
 *
 * An archive is opened from a file or from bytes in memory. Its catalogue
 * (qx_member_count, qx_member_info) lists every member with the offset of
 * its header, which is the member's identity: qx_extract_at expands the
 * member whose header is at an offset with one seek and no walk, so a
 * member's bytes are never handed out under another member's name. The
 * walk of the library's first interface (qx_next, then qx_extract for the
 * member it returned) is kept, with its fixed qx_entry record, for the
 * programs built against it.
 *
 * Expanded bytes go to a callback in blocks of at most 64 KiB. The bytes,
 * CRC verdicts and passwords are the quillex program's: both use the same
 * reader and decoders.
 *
 * The library never prints and never ends the process, and keeps no global
 * state: any number of archives may be open at once, each used by one
 * thread at a time (qx_dup gives another thread its own handle). An open
 * archive holds about 1.2 MiB (its input buffer, the decoders' work area and
 * the output block) plus its catalogue.
 *
 * One member policy: the path a member is written under (qx_member_path),
 * its time (qx_member_time) and its verdict (qx_extract_at's status) are
 * decided here, by the same functions the quillex program's Linux command
 * line uses, so every program built on the library agrees with it.
 *
 * Growing without breaking: records the library fills (qx_member,
 * qx_archive_info) begin with a struct_size that the caller sets to
 * sizeof the record it was compiled with; the library fills no byte past
 * it, and new fields are only ever added at the end. Only qx_ names are
 * exported. The SONAME stays libquillex.so.1 for every 1.x release.
 */
#ifndef QUILLEX_H
#define QUILLEX_H

#include <stddef.h>
#include <stdint.h>

#define QX_VERSION_MAJOR 1
#define QX_VERSION_MINOR 2
#define QX_VERSION_PATCH 0
/* One number for comparisons: 10000 * major + 100 * minor + patch. */
#define QX_VERSION_NUMBER (QX_VERSION_MAJOR * 10000 + QX_VERSION_MINOR * 100 + QX_VERSION_PATCH)

/* Every exported function carries QX_API; the library is built with
 * hidden visibility, so nothing else leaves it. */
#if defined(QUILLEX_BUILDING) && defined(__GNUC__)
#define QX_API __attribute__((visibility("default")))
#else
#define QX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status values. QX_OK and QX_END are not errors; every error is negative;
 * the values from 2 up are warnings: the call did its work, and something
 * the caller may want to report happened. */
#define QX_OK           0
#define QX_END          1   /* qx_next: the archive's end marker came */
#define QX_WARN_DAMAGED 2   /* (1.1) qx_archive_info.status: the catalogue is damaged but usable: every member
                               listed can be read, but bytes were passed over or the archive ended early
                               (problem, problem_offset say where and why) */
#define QX_WARN_ADJUSTED 3  /* (1.1) qx_member_path: the path was made safe (components dropped, characters replaced) */
#define QX_ERR_CRC     (-1) /* every byte was delivered, but their CRC differs from the header's */
#define QX_ERR_METHOD  (-2) /* a method this library cannot expand */
#define QX_ERR_DATA    (-3) /* a damaged or cut-off archive ("error in archive") */
#define QX_ERR_TABLE   (-4) /* an old crunched member overflowed its string table (damaged data) */
#define QX_ERR_IO      (-5) /* the file cannot be opened, or (a pipe or FIFO) cannot go back to a member's end;
                               a read that fails counts as the end of the file */
#define QX_ERR_NOMEM   (-6) /* out of memory */
#define QX_ERR_ARG     (-7) /* a null pointer, a call out of order, a password over 64 characters */
#define QX_ERR_STOPPED (-8) /* the write callback asked to stop */
#define QX_ERR_LIMIT   (-9) /* a limit set with qx_set_limit was reached */
#define QX_ERR_FORMAT (-10) /* nothing in the file is an archive */
#define QX_ERR_NAME   (-11) /* (1.1) qx_member_path: nothing safe is left of the path, it is too deep, or a name in it too long */
#define QX_ERR_SHORT  (-12) /* (1.2) the member's data ended well, but with fewer bytes than its header says
                               (1.1 gave QX_ERR_DATA for it) */

#define QX_PASSWORD_MAX 64

typedef struct qx_archive qx_archive;

/* Receives expanded bytes; a nonzero return stops the member (QX_ERR_STOPPED). */
typedef int (*qx_write_fn)(void *user, const void *data, size_t size);

/* --- Version ------------------------------------------------------------ */

/* The library's version, e.g. "1.0.0", and as QX_VERSION_NUMBER. */
QX_API const char *qx_version(void);
QX_API unsigned qx_version_number(void);
/* Nonzero when this library serves a program built against the header of
 * version `header_version` (pass QX_VERSION_NUMBER): the same major
 * version and at least its minor version. The patch number is not
 * compared: patch releases change no interface. */
QX_API int qx_version_compatible(unsigned header_version);

/* --- Opening and closing ------------------------------------------------ */

/* password may be NULL (or empty) for none, at most 64 bytes; it is taken
 * as the program takes it: ARC, PAK and ARC 6/7 members are de-garbled
 * with its letters upper-cased (as the DOS program always did), Spark and
 * ArcFS members with the password as given. On success *out is
 * the archive, to be closed with qx_close; on failure *out is NULL.
 * qx_open_memory does not copy the bytes: they must stay valid until the
 * archive and every qx_dup of it are closed. */
QX_API int qx_open_file(const char *path, const char *password, qx_archive **out);
QX_API int qx_open_memory(const void *data, size_t size, const char *password, qx_archive **out);

/* A second handle on the same archive, for another thread: the same
 * source, password and limits, and the catalogue shared when it is already
 * read. A file is the very file the first handle has open (opened again
 * through the process's own descriptor, with an offset of its own), never
 * whatever now has its path: QX_ERR_IO when that cannot be done. */
QX_API int qx_dup(qx_archive *a, qx_archive **out);

/* Changes the password for the members expanded from now on (NULL or ""
 * for none), taken as qx_open_file takes it. */
QX_API int qx_set_password(qx_archive *a, const char *password);

/* Closes the archive (and its file); a is freed. NULL is allowed. */
QX_API void qx_close(qx_archive *a);

/* --- Limits for untrusted input ------------------------------ */

#define QX_LIMIT_MEMBER_BYTES 1 /* the bytes one member may expand to (default: no limit) */
#define QX_LIMIT_MEMBERS      2 /* the members the catalogue may hold (default: 1048576) */

/* Sets a limit; QX_ERR_ARG for an unknown `which`, or for QX_LIMIT_MEMBERS
 * once the catalogue is read. A member that would expand past
 * QX_LIMIT_MEMBER_BYTES (by its header, or by its bytes as they come)
 * stops with QX_ERR_LIMIT after at most that many bytes were handed out;
 * a catalogue that reaches QX_LIMIT_MEMBERS lists the members before it
 * and qx_member_count returns QX_ERR_LIMIT. */
QX_API int qx_set_limit(qx_archive *a, int which, uint64_t value);

/* --- The catalogue: members by identity --------------------- */

#define QX_MEMBER_DIRECTORY  0x1u /* a directory entry: no data, no CRC verdict */
#define QX_MEMBER_HAS_CRC    0x2u /* `crc` is the header's CRC-16 */
#define QX_MEMBER_DOS_TIME   0x4u /* dos_date, dos_time and mtime are set */
#define QX_MEMBER_RISCOS     0x8u /* the riscos_ fields are set */
#define QX_MEMBER_EXPANDABLE 0x10u /* the library has a decoder for its method */

/* One member, as qx_member_info fills it. Set struct_size to
 * sizeof(qx_member) first. Text fields are bytes as stored (the archive's
 * code page, not yet made safe for a file system), NUL-terminated, with
 * their length beside them; they stay valid until qx_close. */
typedef struct qx_member {
    size_t      struct_size;     /* set by the caller */
    uint64_t    header_offset;   /* where its header starts in the file: its identity */
    uint64_t    data_offset;     /* its first stored byte */
    uint64_t    compressed_size;
    uint64_t    original_size;   /* as its header claims */
    int         method;          /* the method byte (method 1, the old stored form, reads as 2) */
    unsigned    flags;           /* QX_MEMBER_ bits */
    uint16_t    dos_date, dos_time;
    uint16_t    crc;             /* CRC-16 from the header */
    int64_t     mtime;           /* the member's time (qx_member_time), seconds since the epoch; 0 when none */
    const char *method_name;     /* "Stored", "Packed", "Squeezed", "crunched", "Crunched", "Squashed", "Crushed", "Trimmed", "Distilled", "Compressed", "Directory" or "Unknown" */
    const char *name;            /* the stored name */
    size_t      name_size;
    const char *path;            /* enclosing directories and name, joined with '/' */
    size_t      path_size;
    const char *comment;         /* the member's comment, "" when none */
    size_t      comment_size;
    uint32_t    riscos_load, riscos_exec, riscos_attributes;
    int32_t     riscos_filetype; /* 0..0xFFF, or -1 when untyped */
    const char *long_name;       /* ARC 7: the long name an information item gives, "" when none */
    size_t      long_name_size;
} qx_member;

/* What made a catalogue damaged or stop (qx_archive_info.problem). */
#define QX_PROBLEM_NONE             0
#define QX_PROBLEM_NO_END_MARKER    1  /* the archive (or a directory inside it) ended without its end marker */
#define QX_PROBLEM_CUT_HEADER       2  /* the file or the enclosing directory ended inside a header */
#define QX_PROBLEM_DATA_PAST_END    3  /* a member's data runs past the end of the file or of its directory */
#define QX_PROBLEM_BAD_HEADER       4  /* a byte that cannot start a header where one must */
#define QX_PROBLEM_BAD_CATALOGUE    5  /* ArcFS: the catalogue's length or the data offset is impossible */
#define QX_PROBLEM_UNKNOWN_ENTRY    6  /* ArcFS: an entry of an unknown kind, left out */
#define QX_PROBLEM_TOO_DEEP         7  /* directories nested past the depth limit */
#define QX_PROBLEM_TOO_MANY_MEMBERS 8  /* more members than QX_LIMIT_MEMBERS */
#define QX_PROBLEM_OTHER           99  /* a cause this header does not name; problem_text says what */

/* Archive-wide facts, as qx_archive_info fills them (struct_size first). */
typedef struct qx_archive_info {
    size_t      struct_size;     /* set by the caller */
    const char *format;          /* "ARC", "PAK", "ARC7", "Spark", "ArcFS", "LBR", "Squeezed", "Crunched", "CrLZH" */
    uint64_t    archive_offset;  /* where the archive starts in the file */
    unsigned    damaged_stretches;
    const char *comment;         /* the archive's comment, "" when none */
    size_t      comment_size;
    /* 1.1: */
    int         status;          /* the catalogue's: QX_OK, QX_WARN_DAMAGED, QX_ERR_LIMIT, QX_ERR_FORMAT, QX_ERR_IO */
    int         problem;         /* QX_PROBLEM_ value: the first cause met, QX_PROBLEM_NONE when none */
    const char *problem_text;    /* the same in English, "" when none */
    uint64_t    problem_offset;  /* where in the file it was found */
} qx_archive_info;

/* Reads the catalogue (once; later calls give the same answer) and sets
 * *count to the members listed. QX_OK when the archive's end was found;
 * QX_ERR_DATA when it ended early or an entry was left out (the members
 * listed are usable: qx_archive_info gives this as QX_WARN_DAMAGED, with
 * the problem and its offset; QX_ERR_DATA is kept here for 1.0 programs);
 * QX_ERR_LIMIT past QX_LIMIT_MEMBERS; QX_ERR_FORMAT when nothing is an
 * archive; QX_ERR_IO. A handle that has begun the qx_next walk cannot read
 * its catalogue (QX_ERR_ARG): use qx_dup. */
QX_API int qx_member_count(qx_archive *a, size_t *count);
QX_API int qx_member_info(qx_archive *a, size_t index, qx_member *info);
QX_API int qx_get_archive_info(qx_archive *a, qx_archive_info *info);
/* The index of the member whose header is at header_offset, or QX_ERR_ARG. */
QX_API int qx_find_member(qx_archive *a, uint64_t header_offset, size_t *index);

/* Expands the member whose header is at header_offset (one of the
 * catalogue's) with one seek to its data, handing its bytes to
 * write(user, ...); write may be NULL to test it. Returns QX_OK (a
 * directory entry too: it has no bytes), or the member's failure:
 * QX_ERR_CRC, QX_ERR_SHORT (fewer bytes than its header says),
 * QX_ERR_METHOD, QX_ERR_DATA (this member's data are bad or cut),
 * QX_ERR_TABLE, QX_ERR_STOPPED, QX_ERR_LIMIT; or QX_ERR_ARG (no
 * member there, a handle that walks), QX_ERR_IO (the archive cannot be
 * read there), QX_ERR_NOMEM. Any member may be expanded any number of
 * times, in any order. The output never passes the header's size: a
 * member whose data run on is cut there, the check of the bytes up to it
 * decides, and qx_last_extract's `cut` says so. qx_last_extract says more. */
QX_API int qx_extract_at(qx_archive *a, uint64_t header_offset, qx_write_fn write, void *user);

/* (1.2) What the archive is by its content, as the catalogue's readers bid on
 * its first bytes (the long-option command line's --recursive walk asks
 * the same): QX_CONTENT_ARCHIVE (an archive of members: the ARC family,
 * LBR), QX_CONTENT_FILE (one squeezed, crunched or CrLZH file, read as a
 * catalogue of one member), QX_CONTENT_NOT_OURS (a kind that looks like
 * ours but is not), or QX_CONTENT_NONE. *kind (when kind is not null) is
 * set to the reader's name: "arc", "spark", "arcfs", "lbr", "cpm_file",
 * or for what is not ours "zip", "lzh", "c64_arc", "other_1a"; "" for
 * none. A negative QX_ERR_ on a handle that walks (qx_next) or a source
 * that cannot seek. */
#define QX_CONTENT_NONE     0
#define QX_CONTENT_ARCHIVE  1
#define QX_CONTENT_FILE     2
#define QX_CONTENT_NOT_OURS 3
QX_API int qx_identify(qx_archive *a, const char **kind);

/* After qx_extract_at: when the member's data ended before its stored
 * bytes did (a squeezed member's end code came early) and the unused bytes
 * hold something the program's extracting walk reads as a header, the
 * offset of that header; -1 otherwise. That walk would meet a member (or
 * an end) there that the catalogue does not list: report it, and never
 * pair members by their position in a walk. */
QX_API int64_t qx_stray_header(const qx_archive *a);

/* (1.1) What the last qx_extract_at of this handle did (struct_size first,
 * as for qx_member). (1.2) `message` gives the verdict in the command
 * line's words: "" for a member whole and well, the warning for one cut
 * at its header's size, "expanded to 10 bytes, the header says 100", "CRC
 * check failed" and so on for a failure, qx_strerror's text for the
 * caller's own stop or limit. It stays valid until the handle's next
 * qx_extract_at or qx_close. */
typedef struct qx_extract_info {
    size_t      struct_size;     /* set by the caller */
    int         status;          /* what qx_extract_at returned */
    uint64_t    header_offset;   /* the member it expanded */
    uint64_t    bytes;           /* the bytes handed to the callback */
    const char *method_name;     /* the method whose bytes were delivered (method 10: the dialect that passed) */
    int         other_dialect;   /* nonzero when that dialect is not the one the archive suggested */
    int64_t     stray_header;    /* as qx_stray_header */
    /* 1.2: */
    int         cut;             /* the data ran on past the header's size: cut there (a warning) */
    const char *message;         /* the verdict in the command line's words (see above) */
} qx_extract_info;

/* QX_ERR_ARG when the handle has expanded nothing by qx_extract_at yet. */
QX_API int qx_last_extract(const qx_archive *a, qx_extract_info *info);

/* --- Member policy: one answer for every program (1.1) ------------------- */

/* The relative path under which a member is extracted, as the quillex
 * program's Linux command line writes it: safe components (never empty,
 * "." or "..", without '/', '' or control characters) joined with '/', in
 * UTF-8, at most 64 deep, each at most 255 bytes; the same rule for files
 * and directory entries. The enclosing directories come from the archive's
 * path; the stored name is one component whatever it holds. Like snprintf:
 * writes the NUL-terminated path to out when it fits in size bytes (out may
 * be NULL with size 0) and sets *length (may be NULL) to its length either
 * way. Returns QX_OK (every component as stored, characters converted to
 * UTF-8), QX_WARN_ADJUSTED (components dropped or characters replaced),
 * QX_ERR_NAME (no file may be written for it), or QX_ERR_ARG. */
QX_API int qx_member_path(qx_archive *a, size_t index, char *out, size_t size, size_t *length);

#define QX_TIME_NONE   0  /* the member records no usable time */
#define QX_TIME_DOS    1  /* its DOS date and time, read as local time */
#define QX_TIME_RISCOS 2  /* its RISC OS stamp, UTC, to the centisecond */

/* A member's time (struct_size first, as for qx_member). */
typedef struct qx_time {
    size_t   struct_size;        /* set by the caller */
    int      source;             /* QX_TIME_ value */
    int64_t  seconds;            /* since 1970-01-01 UTC (0 when none) */
    unsigned centiseconds;       /* below the second (a RISC OS stamp only) */
    int      year, month, day;   /* the date and time shown: the DOS fields as stored, or the stamp in UTC */
    int      hour, minute, second;
} qx_time;

/* The member's time by the one rule: a RISC OS typed and stamped file
 * (Spark, ArcFS) takes its stamp; any other member its DOS date and time
 * when every field is in range; else none (QX_TIME_NONE, still QX_OK).
 * qx_member.mtime is the same seconds (0 for none). */
QX_API int qx_member_time(qx_archive *a, size_t index, qx_time *t);

/* --- The walk of the first interface, kept for programs built on it ------ */

/* A record of fixed layout: it never grows (qx_member does). */
typedef struct qx_entry {
    char     name[13];          /* as stored, NUL-terminated */
    int      method;            /* the method byte (method 1, the old stored form, reads as 2) */
    uint32_t compressed_size;
    uint32_t original_size;
    uint16_t dos_date, dos_time;
    uint16_t crc;               /* CRC-16 from the header */
    int64_t  mtime;             /* dos_date/dos_time as local time, seconds since the epoch */
    const char *method_name;    /* as qx_member's */
} qx_entry;

/* The next member: QX_OK with *entry filled, QX_END at the end marker, or
 * an error. A member not expanded is passed over. QX_ERR_DATA means the
 * archive is damaged where the program reports "error in archive": the
 * file ended without an end marker or inside a header. After QX_END or an
 * error, every later call returns the same status. A handle whose
 * catalogue is read cannot walk (QX_ERR_ARG). */
QX_API int qx_next(qx_archive *a, qx_entry *entry);

/* Expands the member qx_next returned last, once, handing its bytes to
 * write(user, ...). write may be NULL to test the member without taking
 * its bytes. Returns QX_OK, QX_ERR_CRC, QX_ERR_METHOD, QX_ERR_DATA (an
 * invalid squeezed tree: the next qx_next goes on after the member; or the
 * archive ends inside the tree: the next qx_next returns QX_ERR_DATA),
 * QX_ERR_TABLE (the archive can go no further: every later qx_next returns
 * it), QX_ERR_STOPPED or QX_ERR_LIMIT (the next qx_next goes on after the
 * member). Called again, or with no member to expand, it returns
 * QX_ERR_ARG. */
QX_API int qx_extract(qx_archive *a, qx_write_fn write, void *user);

/* How many damaged stretches the header scan has passed over so far (the
 * walk's, or the catalogue's once it is read). */
QX_API unsigned qx_damage_count(const qx_archive *a);

/* --- Names -------------------------------------------------------------- */

/* The name under which the quillex program writes a member to disk, for
 * a stored name (its first 12 bytes count): '/' and '\' become '_', a CP/M
 * attribute bit on a letter or digit is cleared, and any other byte from
 * 0x80 up becomes its code page 437 character in UTF-8. So the result never
 * holds a path separator, and is empty, "." or ".." exactly when the stored
 * name is: such a name must not be written. Like snprintf: writes the
 * NUL-terminated name to out when it fits in size bytes (at most 37 are
 * ever needed) and returns its length either way. */
QX_API size_t qx_disk_name(const char *name, char *out, size_t size);

/* A short English text for a status value. */
QX_API const char *qx_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif /* QUILLEX_H */
