// Every text of the Publish screen, in English and in Khmer. One typed table
// holds both, so a text missing from either language does not compile.

export type Lang = 'en' | 'km';

export interface SeriesCounts { episodes: number; last_season: number; published: number }

export interface PublishTexts {
  language: string;
  title: string;
  where: string;
  newSeries: string;
  existingSeries: string;
  loadingSeries: string;
  noSeries: string;
  series: string;
  season: string;
  seasonNone: string;
  seasonSame: string;
  seasonNew: string;
  seasonExisting: string;
  titleEn: string;
  titleKm: string;
  slug: string;
  synopsisEn: string;
  synopsisKm: string;
  credit: string;
  genres: string;
  loadingGenres: string;
  noGenres: string;
  chooseSeries: string;
  needTitle: string;
  needSlug: string;
  needEpisode: string;
  badSeason: string;
  badFree: string;
  badPrice: string;
  badFull: string;
  badWas: string;
  badViews: string;
  tryAgain: string;
  resume: string;
  starting: string;
  pause: string;
  publishing: string;
  site: string;
  liveSoon: string;
  draftOnly: string;
  stopped: string;
  stoppedNote: string;
  isOnSite: string;
  postIt: string;
  inOrder: string;
  addVideos: string;
  emptyFilm: string;
  emptyNone: string;
  up: string;
  staysTitle: string;
  staysNote: string;
  selling: string;
  free: string;
  price: string;
  fullPrice: string;
  fullPriceHint: string;
  fullPriceWas: string;
  fullPriceWasHint: string;
  views: string;
  viewsHint: string;
  onSite: string;
  publishedBox: string;
  publishedOn: string;
  publishedOff: string;
  featured: string;
  pictures: string;
  poster: string;
  posterHint: string;
  backdrop: string;
  backdropHint: string;
  none: string;
  banner: string;
  bannerHint: string;
  picturesNote: string;
  change: string;
  choose: string;
  removePicture: string;
  option: (s: SeriesCounts) => string;
  seasonNoneYet: (title: string, episodes: number, season: string) => string;
  publishN: (n: number) => string;
  failed: (error: string) => string;
  paused: (done: number, total: number) => string;
  published: (n: number) => string;
  open: (site: string) => string;
  addsTo: (title: string, season: string) => string;
  episodesN: (n: number) => string;
  epTitle: (n: number) => string;
  moveUp: (n: number) => string;
  moveDown: (n: number) => string;
  remove: (n: number) => string;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export const TEXTS: Record<Lang, PublishTexts> = {
  en: {
  language: 'Language',
  title: 'Publish',
  where: 'Where it goes',
  newSeries: 'A new series',
  existingSeries: 'A series already on the site',
  loadingSeries: 'Loading the site\'s series…',
  noSeries: 'The site has no series yet. Make a new one.',
  series: 'Series',
  season: 'Season',
  seasonNone: 'None',
  seasonSame: 'Same as the last episode',
  seasonNew: 'Optional. Leave it empty for one plain list of episodes, or enter 1 to start season 1.',
  seasonExisting: 'These episodes go after the series\' last one and all get this season. Empty: they join the season of the last episode.',
  titleEn: 'Title in English',
  titleKm: 'Title in Khmer',
  slug: 'Web address',
  synopsisEn: 'Synopsis in English',
  synopsisKm: 'Synopsis in Khmer',
  credit: 'Credit line',
  genres: 'Genres',
  loadingGenres: 'Loading the site\'s genres…',
  noGenres: 'The site\'s genres could not be loaded. You can add them on the site later.',
  chooseSeries: 'Choose the series to add the episodes to.',
  needTitle: 'Give the series an English title. The site needs one, even for a Khmer film.',
  needSlug: 'Give the series a web address in Latin letters.',
  needEpisode: 'Add at least one episode.',
  badSeason: 'The season must be a whole number from 1 to 1000, or empty.',
  badFree: 'Free episodes must be a whole number, 0 or more.',
  badPrice: 'The price must be a whole number of coins, 0 or more.',
  badFull: 'Price for the whole series must be a number, 0 or more, such as 4.99.',
  badWas: 'Price before discount must be a number, 0 or more.',
  badViews: 'Starting views must be a whole number, 0 or more.',
  tryAgain: 'Try again',
  resume: 'Resume',
  starting: 'Starting',
  pause: 'Pause',
  publishing: 'Publishing',
  site: 'Site',
  liveSoon: 'Viewers see it as soon as it is up',
  draftOnly: 'A draft: only admins see it',
  stopped: 'Publishing stopped.',
  stoppedNote: 'Try again continues from the episode that stopped. Episodes already on the site are not sent twice.',
  isOnSite: 'It is on the site',
  postIt: 'Post it',
  inOrder: '· uploaded in this order, as episodes 1, 2, 3…',
  addVideos: 'Add videos',
  emptyFilm: 'This film has no episodes yet. Cut it into episodes in 5 Combine, or add MP4 or WebM files here, such as the chunks 6 Split made.',
  emptyNone: 'Add MP4 or WebM files, such as the chunks 6 Split made, or choose a film that 5 Combine cut into episodes.',
  up: '✓ Up',
  staysTitle: 'The series stays as it is',
  staysNote: 'Its title, prices, pictures and whether it is published do not change. Change those on the site.',
  selling: 'Selling',
  free: 'Free episodes',
  price: 'Coins per locked episode',
  fullPrice: 'Price for the whole series',
  fullPriceHint: 'In the store\'s currency. Buyers get every episode, including ones added later. 0 = not sold as a whole.',
  fullPriceWas: 'Price before discount',
  fullPriceWasHint: 'Shown crossed out next to the price, for example 9.99. 0 = no discount shown.',
  views: 'Starting views',
  viewsHint: 'Every real view is counted on top of this number.',
  onSite: 'On the site',
  publishedBox: 'Published (visible to everyone)',
  publishedOn: 'Viewers can watch as soon as the upload ends. The site makes its smaller sizes in the background.',
  publishedOff: 'Off: the series is a draft that only admins see. Publish it on the site when it is ready.',
  featured: 'Featured on the home page',
  pictures: 'Pictures',
  poster: 'Poster',
  posterHint: 'Portrait 3:4 or 2:3, JPEG, PNG or WebP, up to 10 MB',
  backdrop: 'Backdrop colour',
  backdropHint: '· the glow behind the series page, picked from the poster',
  none: 'None',
  banner: 'Banner',
  bannerHint: 'Wide, 16:9, such as 1920 × 1080',
  picturesNote: 'Both are optional. The banner starts as the one 5 Combine designed, when there is one.',
  change: 'Change',
  choose: 'Choose',
  removePicture: 'Remove',
    option: (s) => ` · ${s.episodes} ep`
      + (s.last_season > 0 ? ` · ${s.last_season} ${plural(s.last_season, 'season', 'seasons')}` : '')
      + (s.published === 0 ? ' · draft' : ''),
    seasonNoneYet: (title, episodes, season) =>
      `${title} has no seasons yet, so its ${episodes} episodes show apart from season ${season}. Set their Season on the site, such as 1, to make them season 1.`,
    publishN: (n) => `Publish ${n} ${plural(n, 'episode', 'episodes')}`,
    failed: (error) => `Failed: ${error}`,
    paused: (done, total) => `Paused after ${done} of ${total} episodes`,
    published: (n) => `✓ Published ${n} ${plural(n, 'episode', 'episodes')}`,
    open: (site) => `Open on ${site}`,
    addsTo: (title, season) => `Adds to ${title}` + (season ? `, season ${season}` : ''),
    episodesN: (n) => `${n} ${plural(n, 'episode', 'episodes')}`,
    epTitle: (n) => `Episode ${n} title`,
    moveUp: (n) => `Move episode ${n} up`,
    moveDown: (n) => `Move episode ${n} down`,
    remove: (n) => `Remove episode ${n}`,
  },
  km: {
  language: 'ភាសា',
  title: 'ផ្សាយ',
  where: 'ដាក់នៅទីណា',
  newSeries: 'រឿងថ្មី',
  existingSeries: 'រឿងដែលមាននៅលើគេហទំព័ររួចហើយ',
  loadingSeries: 'កំពុងផ្ទុករឿងពីគេហទំព័រ…',
  noSeries: 'គេហទំព័រមិនទាន់មានរឿងនៅឡើយ។ សូមបង្កើតរឿងថ្មី។',
  series: 'រឿង',
  season: 'រដូវកាល',
  seasonNone: 'គ្មាន',
  seasonSame: 'ដូចភាគចុងក្រោយ',
  seasonNew: 'មិនចាំបាច់ទេ។ ទុកទទេ ដើម្បីបង្ហាញបញ្ជីភាគតែមួយ ឬវាយ 1 ដើម្បីចាប់ផ្ដើមរដូវកាលទី 1។',
  seasonExisting: 'ភាគទាំងនេះនឹងបន្តពីភាគចុងក្រោយរបស់រឿង ហើយទាំងអស់ស្ថិតក្នុងរដូវកាលនេះ។ បើទុកទទេ វានឹងចូលរដូវកាលនៃភាគចុងក្រោយ។',
  titleEn: 'ចំណងជើងជាភាសាអង់គ្លេស',
  titleKm: 'ចំណងជើងជាភាសាខ្មែរ',
  slug: 'អាសយដ្ឋានគេហទំព័រ',
  synopsisEn: 'សង្ខេបរឿងជាភាសាអង់គ្លេស',
  synopsisKm: 'សង្ខេបរឿងជាភាសាខ្មែរ',
  credit: 'បន្ទាត់ឥណទាន',
  genres: 'ប្រភេទរឿង',
  loadingGenres: 'កំពុងផ្ទុកប្រភេទរឿង…',
  noGenres: 'មិនអាចផ្ទុកប្រភេទរឿងពីគេហទំព័របានទេ។ អ្នកអាចបន្ថែមវានៅលើគេហទំព័រពេលក្រោយ។',
  chooseSeries: 'សូមជ្រើសរឿងដែលត្រូវបន្ថែមភាគទៅ។',
  needTitle: 'សូមដាក់ចំណងជើងជាភាសាអង់គ្លេសឱ្យរឿង។ គេហទំព័រត្រូវការវា ទោះជារឿងខ្មែរក៏ដោយ។',
  needSlug: 'សូមដាក់អាសយដ្ឋានគេហទំព័រជាអក្សរឡាតាំង។',
  needEpisode: 'សូមបន្ថែមភាគយ៉ាងហោចណាស់មួយ។',
  badSeason: 'រដូវកាលត្រូវជាចំនួនគត់ពី 1 ដល់ 1000 ឬទុកទទេ។',
  badFree: 'ចំនួនភាគឥតគិតថ្លៃត្រូវជាចំនួនគត់ 0 ឬច្រើនជាងនេះ។',
  badPrice: 'តម្លៃត្រូវជាចំនួនកាក់គត់ 0 ឬច្រើនជាងនេះ។',
  badFull: 'តម្លៃសម្រាប់រឿងទាំងមូលត្រូវជាលេខ 0 ឬច្រើនជាងនេះ ឧទាហរណ៍ 4.99។',
  badWas: 'តម្លៃមុនបញ្ចុះត្រូវជាលេខ 0 ឬច្រើនជាងនេះ។',
  badViews: 'ចំនួនមើលចាប់ផ្ដើមត្រូវជាចំនួនគត់ 0 ឬច្រើនជាងនេះ។',
  tryAgain: 'សាកល្បងម្ដងទៀត',
  resume: 'បន្ត',
  starting: 'កំពុងចាប់ផ្ដើម',
  pause: 'ផ្អាក',
  publishing: 'កំពុងផ្សាយ',
  site: 'គេហទំព័រ',
  liveSoon: 'អ្នកមើលនឹងឃើញភ្លាមៗ ពេលផ្ទុកឡើងរួច',
  draftOnly: 'សេចក្ដីព្រាង៖ មានតែអ្នកគ្រប់គ្រងទេដែលឃើញ',
  stopped: 'ការផ្សាយបានឈប់។',
  stoppedNote: '«សាកល្បងម្ដងទៀត» នឹងបន្តពីភាគដែលបានឈប់។ ភាគដែលមាននៅលើគេហទំព័ររួចហើយ មិនត្រូវបានផ្ញើម្ដងទៀតទេ។',
  isOnSite: 'វាមាននៅលើគេហទំព័ររួចហើយ',
  postIt: 'ផ្សាយវាម្ដងទៀត',
  inOrder: '· ផ្ទុកឡើងតាមលំដាប់នេះ ជាភាគទី 1, 2, 3…',
  addVideos: 'បន្ថែមវីដេអូ',
  emptyFilm: 'ភាពយន្តនេះមិនទាន់មានភាគនៅឡើយ។ សូមកាត់វាជាភាគក្នុង 5 Combine ឬបន្ថែមឯកសារ MP4 ឬ WebM នៅទីនេះ ដូចជាផ្នែកដែល 6 Split បានកាត់។',
  emptyNone: 'សូមបន្ថែមឯកសារ MP4 ឬ WebM ដូចជាផ្នែកដែល 6 Split បានកាត់ ឬជ្រើសភាពយន្តដែល 5 Combine បានកាត់ជាភាគ។',
  up: '✓ បានផ្ទុកឡើង',
  staysTitle: 'រឿងនៅដដែល',
  staysNote: 'ចំណងជើង តម្លៃ រូបភាព និងស្ថានភាពផ្សាយរបស់វា មិនផ្លាស់ប្ដូរទេ។ សូមប្ដូរវានៅលើគេហទំព័រ។',
  selling: 'ការលក់',
  free: 'ចំនួនភាគឥតគិតថ្លៃ',
  price: 'ចំនួនកាក់សម្រាប់ភាគជាប់សោមួយ',
  fullPrice: 'តម្លៃសម្រាប់រឿងទាំងមូល',
  fullPriceHint: 'គិតជារូបិយប័ណ្ណរបស់ហាង។ អ្នកទិញទទួលបានគ្រប់ភាគ រួមទាំងភាគដែលបន្ថែមនៅពេលក្រោយ។ 0 = មិនលក់ជារឿងទាំងមូល។',
  fullPriceWas: 'តម្លៃមុនបញ្ចុះ',
  fullPriceWasHint: 'បង្ហាញជាតម្លៃគូសឆូតនៅក្បែរតម្លៃ ឧទាហរណ៍ 9.99។ 0 = មិនបង្ហាញការបញ្ចុះតម្លៃ។',
  views: 'ចំនួនមើលចាប់ផ្ដើម',
  viewsHint: 'ការមើលពិតនីមួយៗត្រូវបានរាប់បូកពីលើលេខនេះ។',
  onSite: 'នៅលើគេហទំព័រ',
  publishedBox: 'បានផ្សាយ (អ្នករាល់គ្នាមើលឃើញ)',
  publishedOn: 'អ្នកមើលអាចមើលបានភ្លាមៗ ពេលផ្ទុកឡើងចប់។ គេហទំព័រនឹងបង្កើតទំហំតូចៗនៅផ្ទៃខាងក្រោយ។',
  publishedOff: 'បិទ៖ រឿងនេះជាសេចក្ដីព្រាងដែលមានតែអ្នកគ្រប់គ្រងទេដែលឃើញ។ សូមផ្សាយវានៅលើគេហទំព័រ ពេលវារួចរាល់។',
  featured: 'រឿងពិសេសនៅលើទំព័រដើម',
  pictures: 'រូបភាព',
  poster: 'ផ្ទាំងរូបភាព',
  posterHint: 'បញ្ឈរ 3:4 ឬ 2:3, JPEG, PNG ឬ WebP, មិនលើស 10 MB',
  backdrop: 'ពណ៌ផ្ទៃខាងក្រោយ',
  backdropHint: '· ពន្លឺនៅខាងក្រោយទំព័ររឿង ជ្រើសចេញពីផ្ទាំងរូបភាព',
  none: 'គ្មាន',
  banner: 'បដា',
  bannerHint: 'ទទឹង 16:9 ឧទាហរណ៍ 1920 × 1080',
  picturesNote: 'ទាំងពីរមិនចាំបាច់ទេ។ បដាចាប់ផ្ដើមជាបដាដែល 5 Combine បានរចនា បើមាន។',
  change: 'ប្ដូរ',
  choose: 'ជ្រើស',
  removePicture: 'ដកចេញ',
    option: (s) => ` · ${s.episodes} ភាគ`
      + (s.last_season > 0 ? ` · ${s.last_season} រដូវកាល` : '')
      + (s.published === 0 ? ' · សេចក្ដីព្រាង' : ''),
    seasonNoneYet: (title, episodes, season) =>
      `${title} មិនទាន់មានរដូវកាលនៅឡើយ ដូច្នេះភាគទាំង ${episodes} របស់វានឹងបង្ហាញដាច់ពីរដូវកាលទី ${season}។ សូមកំណត់រដូវកាលរបស់ភាគទាំងនោះនៅលើគេហទំព័រ ឧទាហរណ៍ 1 ដើម្បីឱ្យវាក្លាយជារដូវកាលទី 1។`,
    publishN: (n) => `ផ្សាយ ${n} ភាគ`,
    failed: (error) => `បរាជ័យ៖ ${error}`,
    paused: (done, total) => `បានផ្អាកបន្ទាប់ពី ${done} ក្នុងចំណោម ${total} ភាគ`,
    published: (n) => `✓ បានផ្សាយ ${n} ភាគ`,
    open: (site) => `បើកនៅលើ ${site}`,
    addsTo: (title, season) => `បន្ថែមទៅ ${title}` + (season ? ` រដូវកាលទី ${season}` : ''),
    episodesN: (n) => `${n} ភាគ`,
    epTitle: (n) => `ចំណងជើងភាគ ${n}`,
    moveUp: (n) => `ផ្លាស់ភាគ ${n} ឡើងលើ`,
    moveDown: (n) => `ផ្លាស់ភាគ ${n} ចុះក្រោម`,
    remove: (n) => `ដកភាគ ${n} ចេញ`,
  },
};
