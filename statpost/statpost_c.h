#ifndef VORNW_STATPOST_STATPOST_C_H
#define VORNW_STATPOST_STATPOST_C_H
/* The flat interface of libStatpost.so over one process-wide Statpost object
 * (environment Production, built when the library is loaded). Texts are
 * NUL-terminated UTF-8; a null pointer counts as an empty text. Every function
 * answers a result code and lets no error escape:
 *   100 success
 *   101 init_fwsdk: empty app id          102 init_fwsdk: rejected or unreadable reply
 *   103 login: empty account id           104 login: rejected or unreadable reply
 *   105 not initialised (also setAccountOnce with an empty text)
 *   106 eventReport: empty event name     107 eventReport: report failed
 *   108 setAccountProperty: empty text    109 setAccountProperty: report failed
 *   110 changeAccountProperty: empty text 111 changeAccountProperty: report failed
 *   113 setAccountOnce: report failed     114 setSuperProperties: empty text
 *   116 delSuperPropertyByName: empty name
 *   118 an error was caught (a JSON text that does not parse, a value of the
 *       wrong kind, a text that is not UTF-8) */
#include <stdint.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

#define STATPOST_C_API __attribute__((visibility("default")))

/* Initialises in the app-id form; the app id is kept in the user cache. */
STATPOST_C_API int32_t init_fwsdk(const char* app_id);
/* Initialises again with the account id; the account id is kept in the user cache. */
STATPOST_C_API int32_t login(const char* account_id);
/* Sends a custom event; the properties text must be JSON. */
STATPOST_C_API int32_t eventReport(const char* event_name, const char* properties);
/* Account-property reports with "oper_type" 1, 2 and 3. */
STATPOST_C_API int32_t setAccountProperty(const char* properties);
STATPOST_C_API int32_t changeAccountProperty(const char* properties);
STATPOST_C_API int32_t setAccountOnce(const char* properties);
/* Stores the public properties text as it is. */
STATPOST_C_API int32_t setSuperProperties(const char* properties);
/* Removes one public property; 118 when the stored text is not a JSON object. */
STATPOST_C_API int32_t delSuperPropertyByName(const char* name);
/* Empties the public properties. */
STATPOST_C_API int32_t delAllSuperProperties(void);
/* Copies the text and does nothing else. */
STATPOST_C_API int32_t HelloWorldIn(const char* text);

#ifdef __cplusplus
}
/* Appends "1234dddd56" to the caller's text. */
extern "C" STATPOST_C_API int32_t HelloWorld(std::string& text);
#endif

#endif
